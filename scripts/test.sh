#!/usr/bin/env bash
# Builds everything with the tests and runs the whole suite: unit tests and the
# end-to-end suites, which start their own private buses and stand-in daemons.
# It shares build/ (and its Release configuration) with scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=ON
cmake --build build -j2
exec ctest --test-dir build --output-on-failure -j2
