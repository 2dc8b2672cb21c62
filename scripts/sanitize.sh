#!/usr/bin/env bash
# Builds the headless suites with Address and UndefinedBehavior sanitizers (the preset
# "asan", in build-asan/) and runs them; any sanitizer report fails its test. The page
# must have been installed (npm ci in web/).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
