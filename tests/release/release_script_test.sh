#!/usr/bin/env bash
# scripts/release.sh on a build: the archive cpack makes, named, signed and offered with the
# one version of CMakeLists.txt, and a manifest the program reads.
#   release_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1" build_dir="$2"
command -v minisign >/dev/null || { echo "minisign is not installed: skipped"; exit 0; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null

version="$(sed -n 's/^project(vantorelk VERSION \([^ ]*\) .*/\1/p' "$source_dir/CMakeLists.txt")"
[[ -n "$version" ]] || { echo "no project VERSION in CMakeLists.txt"; exit 1; }
arch="$(uname -m)"
name="vantorelk-$version-linux-$arch.tar.gz"

bash "$source_dir/scripts/release.sh" --key "$work/release.key" --url https://releases.example/v/ \
  --out "$work/out" --build "$build_dir" >/dev/null
[[ -f "$work/out/$name" ]] || { echo "no $name in:"; ls "$work/out"; exit 1; }
minisign -V -q -p "$work/release.pub" -m "$work/out/$name" -x "$work/out/$name.minisig"
grep -q "^trusted comment: .*version:$version\b" "$work/out/$name.minisig" \
  || { echo "the trusted comment does not name $version"; cat "$work/out/$name.minisig"; exit 1; }
# The archive is an installation: the program and the marker at the top.
listing="$(tar -tzf "$work/out/$name")"
grep -qx "bin/vantorelk" <<<"$listing" || { echo "no bin/vantorelk in: $listing"; exit 1; }
grep -qx "vantorelk-install-id" <<<"$listing" || { echo "no marker in: $listing"; exit 1; }
# ...and what makes it known to a desktop, kept by the update's swap: the launcher entry,
# naming the program in the configured installation folder (not cpack's staging folder),
# and the icon at each size.
entry="share/applications/com.vantorelk.app.desktop"
for file in "$entry" share/icons/hicolor/{32x32,48x48,64x64,128x128,256x256}/apps/com.vantorelk.app.png \
    share/icons/hicolor/scalable/apps/com.vantorelk.app.svg; do
  grep -qx "$file" <<<"$listing" || { echo "no $file in: $listing"; exit 1; }
done
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")"
exec_line="$(tar -xzOf "$work/out/$name" "$entry" | grep '^Exec=')"
[[ "$exec_line" == "Exec=$prefix/bin/vantorelk" ]] || { echo "the archive's entry says $exec_line"; exit 1; }
python3 - "$work/out" "$name" "$version" "$arch" <<'PY'
import base64, json, os, sys
out, name, version, arch = sys.argv[1:]
manifest = json.load(open(os.path.join(out, "latest.json")))
entry = manifest["platforms"]["linux-" + arch]
assert manifest["version"] == version, manifest["version"]
assert entry["url"] == "https://releases.example/v/" + name, entry["url"]
assert entry["size"] == os.path.getsize(os.path.join(out, name)), entry["size"]
assert base64.b64decode(entry["signature"]) == open(os.path.join(out, name + ".minisig"), "rb").read()
PY
# An address that is not https is refused before anything is made.
if bash "$source_dir/scripts/release.sh" --key "$work/release.key" --url http://releases.example \
     --out "$work/plain" --build "$build_dir" 2>/dev/null; then
  echo "an http address was accepted"; exit 1
fi
[[ ! -e "$work/plain" ]] || { echo "something was made for an http address"; exit 1; }
echo "release of $name checked"
