#!/usr/bin/env bash
# Formatting, checked before anything is built: every C++ file against the repository's
# .clang-format, and the page's sources and tests against web/.prettierrc. Each file that
# differs is named; any difference fails. To mend: `clang-format -i FILE` and
# `cd web && npm run format`.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' cpp_files < <(find . \( -path ./.git -o -path './build*' -o -path ./web/node_modules \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
clang-format --dry-run --Werror "${cpp_files[@]}"
(cd web && npm run --silent format:check)
echo "formatting: ${#cpp_files[@]} C++ files and the page's sources match their formatters"
