#!/usr/bin/env bash
# Builds ctl and its tests with clang 14 in Release, warnings as errors, in
# build-clang/, and runs the whole CTest suite there: unit tests, corpus
# replays, the end-to-end suites, the fault sweep and the hardening check
# (which probes which calls clang fortifies with ctl's flags).
#
#   scripts/clang.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

compiler=clang++-14
build=build-clang
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCTL_WERROR=ON \
  -DCTL_TESTS=ON >/dev/null
cmake --build "$build" -j2
# The shipped configuration: the hardening check must be among the tests.
if ! ctest --test-dir "$build" -N -R '^hardening\.ctl$' | grep -q 'Total Tests: 1$'; then
  echo "clang: no hardening.ctl test in $build: $compiler cannot link ctl as it ships" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure -j2
