#!/usr/bin/env bash
# The clang preset's suite: ctl and its tests built with clang 14 in Release,
# warnings as errors (build-clang/), and the whole CTest suite, the hardening
# check included, which probes which calls clang fortifies with ctl's flags.
#
#   scripts/clang.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
cmake --preset clang >/dev/null
# The shipped configuration: the hardening check must be among the tests.
if ! ctest --preset clang -N -L hardening | grep -q 'Total Tests: [1-9]'; then
  echo "clang: no hardening test in build-clang: clang cannot link ctl as it ships" >&2
  exit 1
fi
exec bash scripts/preset.sh clang
