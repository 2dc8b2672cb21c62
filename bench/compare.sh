#!/bin/bash
# Side-by-side speed comparison of the program's heavy work with the usual tools; see
# bench/compare.py for the rows and options. Build first (the driver, the application and
# the bench targets); this is not part of the test suite.
set -euo pipefail
exec python3 "$(dirname "$0")/compare.py" "$@"
