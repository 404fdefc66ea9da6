#!/usr/bin/env bash
# Runs every test. First the suite of the release build (unit tests, fuzz
# corpus replays and the end-to-end suites, which start their own private
# buses and stand-in daemons); then the same suite built with gcov's counters,
# which must take every branch of the wire, the client and the query but
# those listed with their reason (scripts/coverage.sh); then the same suite
# under address+undefined and thread sanitizers, the end-to-end suites with
# ctl under valgrind's memcheck, and each fuzz target for a short, bounded
# time; then two builds from different paths must give the same ctl, the
# Debian package is built and checked as Debian's CI does
# (scripts/package.sh: sbuild in a clean chroot with the tests inside,
# lintian, blhc, build twice, hardening, piuparts, autopkgtest, a cross
# build), and the suite is built for other architectures and run under
# qemu-user (scripts/cross.sh).
#
#   scripts/test.sh                 # everything (what CI runs)
#   CTL_QUICK=1 scripts/test.sh     # the release build's suite alone
#   CTL_FUZZ_SECONDS=300 scripts/test.sh
#   CTL_CROSS="s390x" scripts/test.sh  # the architectures to cross-test (default: all eight)
#   CTL_WITHOUT=all scripts/test.sh    # take every host-feature fallback (scripts/host-features.sh)
#
# A suite never fails for a feature the host lacks: it takes another way or
# skips that part, and each such line lands in the skip log printed at the end.
#
# It shares build/ (and its Release configuration) with scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=ON -DCTL_WERROR=ON
cmake --build build -j2
if [ -n "${CTL_QUICK:-}" ]; then
  exec ctest --test-dir build --output-on-failure -j2
fi

read -r -a cross <<<"${CTL_CROSS-s390x i686 armhf arm64 armel mips64el ppc64el riscv64}"
CTL_SKIP_LOG=$PWD/build/skips.log
: >"$CTL_SKIP_LOG"
export CTL_SKIP_LOG
failed=() ran=0
# Runs one suite, noting its failure and how long it took.
suite() {
  local name=$1 start=$SECONDS
  shift
  ran=$((ran + 1))
  CTL_SUITE=$name "$@" || failed+=("$name")
  echo "suite $name: $((SECONDS - start)) s"
}
suite release ctest --test-dir build --output-on-failure -j2
suite coverage bash scripts/coverage.sh
suite clang bash scripts/clang.sh
suite sanitizers bash scripts/sanitize.sh
suite memcheck bash scripts/memcheck.sh
suite fuzzing bash scripts/fuzz.sh "${CTL_FUZZ_SECONDS:-30}"
suite reproducible bash scripts/check-reproducible.sh
suite package env DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}" bash scripts/package.sh
[ ${#cross[@]} -eq 0 ] || suite cross bash scripts/cross.sh "${cross[@]}"

if [ -s "$CTL_SKIP_LOG" ]; then
  echo "skips and fallbacks, each with its reason:"
  sed 's/^/  /' "$CTL_SKIP_LOG"
else
  echo "no host features missing"
fi
[ ${#failed[@]} -eq 0 ] || echo "failed suites: ${failed[*]}" >&2
echo "suites: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
