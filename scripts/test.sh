#!/usr/bin/env bash
# Runs every test. First the suite of the release build (unit tests, fuzz
# corpus replays and the end-to-end suites, which start their own private
# buses and stand-in daemons); then the same suite under address+undefined
# and thread sanitizers, the end-to-end suites with ctl under valgrind's
# memcheck, and each fuzz target for a short, bounded time; then two builds
# from different paths must give the same ctl, and the Debian package is
# built and checked (lintian, hardening, the installed package's suite).
#
#   scripts/test.sh                 # everything (what CI runs)
#   CTL_QUICK=1 scripts/test.sh     # the release build's suite alone
#   CTL_FUZZ_SECONDS=300 scripts/test.sh
#
# It shares build/ (and its Release configuration) with scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=ON
cmake --build build -j2
if [ -n "${CTL_QUICK:-}" ]; then
  exec ctest --test-dir build --output-on-failure -j2
fi

failed=()
ctest --test-dir build --output-on-failure -j2 || failed+=("release")
bash scripts/sanitize.sh || failed+=("sanitizers")
bash scripts/memcheck.sh || failed+=("memcheck")
bash scripts/fuzz.sh "${CTL_FUZZ_SECONDS:-30}" || failed+=("fuzzing")
bash scripts/check-reproducible.sh || failed+=("reproducible")
# The suites above have just run: the package build need not run them again.
DEB_BUILD_OPTIONS="nocheck parallel=2 ${DEB_BUILD_OPTIONS:-}" bash scripts/package.sh || failed+=("package")

[ ${#failed[@]} -eq 0 ] || echo "failed suites: ${failed[*]}" >&2
echo "suites: $((6 - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
