#!/usr/bin/env bash
# Makes and signs an update release: the archive, its minisign signature and the manifest
# "latest.json" that offers it, all in one folder ready to be served.
#
#   scripts/release.sh --key KEY --url URL --out DIR [--build BUILD] [--notes TEXT]
#   scripts/release.sh --key KEY --url URL --out DIR --folder FOLDER --version X [--notes TEXT]
#   scripts/release.sh --key KEY --url URL --out DIR --archive FILE --version X [--notes TEXT]
#
# --key     the minisign secret key file (minisign asks for its password when it has one)
# --url     the address the archive will be served from, without the file name
# --out     the folder the three files are written to (made when missing)
# --build   a configured build folder (default build/): cpack packs it and names the archive
#           with the project's version, which is also the version signed and offered
# --folder  an installation folder to pack as it is, offered as version X (--version)
# --archive a tar.gz made elsewhere (cpack on another machine), offered as version X
# --notes   the release notes shown by nothing yet but kept in the manifest
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

key="" url="" out="" build="$here/build" folder="" archive="" version="" notes=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --key) key="$(realpath -m "$2")"; shift 2 ;;
    --url) url="${2%/}"; shift 2 ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --build) build="$(realpath -m "$2")"; shift 2 ;;
    --folder) folder="$(realpath -m "$2")"; shift 2 ;;
    --archive) archive="$(realpath -m "$2")"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$key" || -z "$url" || -z "$out" ]]; then
  echo "release.sh: --key, --url and --out are needed" >&2
  exit 2
fi
if [[ "$url" != https://* ]]; then
  echo "release.sh: the archive must be served over https: $url" >&2
  exit 2
fi
command -v minisign >/dev/null || { echo "release.sh: minisign is not installed" >&2; exit 2; }
mkdir -p "$out"
arch="$(uname -m)"

if [[ -n "$archive" ]]; then
  [[ -n "$version" ]] || { echo "release.sh: --archive needs --version" >&2; exit 2; }
  name="vantorelk-$version-linux-$arch.tar.gz"
  cp "$archive" "$out/$name"
elif [[ -n "$folder" ]]; then
  [[ -n "$version" ]] || { echo "release.sh: --folder needs --version" >&2; exit 2; }
  [[ -x "$folder/bin/vantorelk" ]] || { echo "release.sh: $folder/bin/vantorelk is missing" >&2; exit 2; }
  name="vantorelk-$version-linux-$arch.tar.gz"
  tar -C "$folder" --owner=0 --group=0 --numeric-owner -czf "$out/$name" .
else
  [[ -z "$version" ]] || { echo "release.sh: the version of a build is its project VERSION" >&2; exit 2; }
  cache="$build/CMakeCache.txt"
  [[ -f "$cache" ]] || { echo "release.sh: $build is not a configured build folder" >&2; exit 2; }
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")"
  cmake --build "$build" --target vantorelk >/dev/null
  (cd "$build" && cpack -G TGZ -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
  name="vantorelk-$version-linux-$arch.tar.gz"
  [[ -f "$out/$name" ]] || { echo "release.sh: cpack made no $name" >&2; exit 1; }
fi

# The trusted comment is signed too: it binds the archive to the version it is offered as.
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "timestamp:$(date +%s) file:$name version:$version" >/dev/null

python3 - "$out" "$name" "$version" "$url" "$arch" "$notes" <<'EOF'
import base64, datetime, json, os, sys

out, name, version, url, arch, notes = sys.argv[1:]
with open(os.path.join(out, name + ".minisig"), "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {
        "linux-" + arch: {
            "url": url + "/" + name,
            "signature": signature,
            "size": os.path.getsize(os.path.join(out, name)),
        }
    },
}
with open(os.path.join(out, "latest.json"), "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
print(os.path.join(out, name))
EOF
