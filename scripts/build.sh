#!/usr/bin/env bash
# Builds the page and the program into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
(cd web && npm run --silent build)
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
