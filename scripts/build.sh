#!/usr/bin/env bash
# Builds the page and the program into build/. The page is built once, by CMake, into
# build/config/page (the folder the program embeds and the browser test loads).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
