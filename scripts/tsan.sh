#!/usr/bin/env bash
# Builds the headless suites with ThreadSanitizer (the preset "tsan", in build-tsan/) and
# runs them; a program that reported ends with status 66, which fails its test. With
# arguments, they go to ctest (`scripts/tsan.sh -R Zip`). Not part of CI (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)"
ctest --preset tsan -j"$(nproc)" "$@"
