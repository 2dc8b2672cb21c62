#!/usr/bin/env bash
# Builds everything and runs every test: the page's tests, then the native suite under a
# virtual X display (the desktop backend's tests need one; the rest ignore it), then the
# headless suites under Address and UB sanitizers, then each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-format.sh
bash scripts/build.sh
(cd web && npm run --silent typecheck && npm test --silent)
# The built page in headless Chromium at the default and the smallest shelf size;
# screenshots land in web/test-output/.
(cd web && npm run --silent test:browser)
export GSETTINGS_BACKEND=memory
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
# Any sanitizer report fails its test (build-asan/).
bash scripts/sanitize.sh
# libFuzzer with clang 16 (build-fuzz/); an input that fails a target is printed and kept
# in fuzz/corpus/, where every build's tests replay it once it is committed.
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh
