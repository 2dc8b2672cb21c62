#!/usr/bin/env bash
# Builds the page and the program into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
(cd web && npm run --silent build)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELK_PAGE=WEB >/dev/null
cmake --build build -j"$(nproc)"
