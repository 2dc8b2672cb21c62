#!/usr/bin/env bash
# Runs the tests in timed steps (scripts/steps.sh): each passes or fails on its own and
# prints its time; the run fails when any step did.
#
#   scripts/test.sh         everything, as CI runs it: the format check, the page and the
#                           program built (build/), the page's type check and Vitest suite,
#                           the built page in headless Chromium, the native suite (labels
#                           unit and fuzz, then desktop and app under a virtual X display),
#                           the headless suites under Address and UB sanitizers, and each
#                           fuzz target for FUZZ_SECONDS (60).
#   scripts/test.sh quick   a contributor's loop: the format check, the headless preset
#                           (build-headless/), the tests labelled unit, and Vitest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
mode=${1:-full}
jobs=$(nproc)
export GSETTINGS_BACKEND=memory

# Every native test carries one of the labels the steps below select by.
labels_complete() {
  local unlabelled
  unlabelled=$(ctest --test-dir "$1" -N -LE '^(unit|desktop|app|fuzz)$' | sed -n 's/^Total Tests: //p')
  if [ "$unlabelled" != 0 ]; then
    echo "$unlabelled test(s) in $1 carry none of the labels unit, desktop, app, fuzz:"
    ctest --test-dir "$1" -N -LE '^(unit|desktop|app|fuzz)$'
    return 1
  fi
}

headless_build() {
  cmake --preset headless >/dev/null
  cmake --build --preset headless -j"$jobs"
}

unit_tests() {
  labels_complete build-headless
  ctest --preset headless -L '^unit$' -j"$jobs"
}

native_tests() {
  labels_complete build
  ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -L '^(unit|fuzz)$'
}

# The desktop backend's tests and the real program's need an X display; they take turns
# on it (resource lock x11-display). They drive a real X server, window manager and web
# process by their clocks, so a test that fails is run once more on a fresh display: one
# that fails twice fails the step, and one that passes only the second time is named at
# the end of the run (build/display-second-runs.txt), never passed over in silence.
second_runs=build/display-second-runs.txt
on_fresh_display() {
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$@"
}
display_tests() {
  local failed=build/Testing/Temporary/LastTestsFailed.log
  rm -f "$second_runs" "$failed"
  if on_fresh_display \
    ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 -L '^(desktop|app)$'; then
    return 0
  fi
  [ -s "$failed" ] || return 1
  local names
  names=$(cut -d: -f2- "$failed")
  echo "=== display: running once more what failed: $(paste -sd, - <<<"$names")"
  on_fresh_display ctest --test-dir build --output-on-failure --timeout 300 --rerun-failed ||
    return 1
  printf '%s\n' "$names" >"$second_runs"
}

case "$mode" in
  quick)
    step format -- bash scripts/check-format.sh
    step build -- headless_build
    step unit build -- unit_tests
    step vitest -- bash -c 'cd web && npm test --silent'
    ;;
  full)
    rm -f "$second_runs"
    step format -- bash scripts/check-format.sh
    step build -- bash scripts/build.sh
    step page -- bash -c 'cd web && npm run --silent typecheck && npm test --silent'
    # Screenshots land in web/test-output/.
    step browser build -- bash -c 'cd web && VT_PAGE_DIR="$PWD/../build/config/page" npm run --silent test:browser'
    step native build -- native_tests
    step display build -- display_tests
    # Any sanitizer report fails its test (build-asan/).
    step sanitize -- bash scripts/sanitize.sh
    # An input that fails a target is printed and kept in fuzz/corpus/, where every
    # build's tests replay it once it is committed.
    step fuzz -- env FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash scripts/fuzz.sh
    ;;
  *)
    echo "usage: scripts/test.sh [quick]" >&2
    exit 2
    ;;
esac
status=0
steps_summary || status=$?
if [ "$mode" = full ] && [ -s "$second_runs" ]; then
  echo "=== display tests that failed once and passed when run again:"
  sed 's/^/  /' "$second_runs"
fi
exit "$status"
