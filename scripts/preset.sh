#!/usr/bin/env bash
# Configures, builds and tests one preset of CMakePresets.json, which holds
# each suite's build and the environment its tests need; the arguments after
# the preset go to ctest.
#
#   scripts/preset.sh asan                       # the whole suite, sanitized
#   scripts/preset.sh asan -R e2e.test_query     # one suite of it
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
preset=${1:?usage: scripts/preset.sh PRESET [CTEST ARGUMENT...]}
shift

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
