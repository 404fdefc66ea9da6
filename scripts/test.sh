#!/usr/bin/env bash
# Runs every test: each suite of the table in README.md ("Testing deeper"),
# most of them a preset of CMakePresets.json. First the release suite (unit
# tests, fuzz corpus replays, the end-to-end suites, which start their own
# private buses and stand-in daemons, the fault sweep); then the coverage
# build's, which must take every branch of the wire, the client and the query
# but those listed with their reason; clang's; the sanitizers'; the
# end-to-end suites under valgrind's memcheck; each fuzz target for a short,
# bounded time; two builds from different paths that must give the same ctl;
# the Debian package built and checked as Debian's CI does (scripts/package.sh);
# and the suite built for the other release architectures and run under
# qemu-user (scripts/cross.sh).
#
#   scripts/test.sh                 # everything (what CI runs)
#   CTL_QUICK=1 scripts/test.sh     # the release suite alone
#   CTL_FUZZ_SECONDS=300 scripts/test.sh
#   CTL_CROSS="s390x" scripts/test.sh  # the architectures to cross-test (default: all)
#   CTL_WITHOUT=all scripts/test.sh    # take every host-feature fallback (scripts/host-features.sh)
#
# A suite never fails for a feature the host lacks: it takes another way or
# skips that part, and each such line lands in the skip log printed at the end.
#
# Everything any suite needs is installed first, in one step; every build but
# the reproducibility check's and the package's compiles through ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

if [ -n "${CTL_QUICK:-}" ]; then
  exec bash scripts/preset.sh release
fi
bash scripts/install-deps.sh all
command -v ccache >/dev/null && ccache --zero-stats >/dev/null

read -r -a cross <<<"${CTL_CROSS-all}"
CTL_SKIP_LOG=$PWD/build-skips.log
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
# The package suite runs beside the others from the start: much of its time
# goes to making chroots and installing packages into them, which leaves a
# processor free. Its output is printed when it ends.
package_log=$PWD/build-package.log
(
  suite package bash scripts/package.sh
  [ ${#failed[@]} -eq 0 ]
) >"$package_log" 2>&1 &
package_job=$!

suite release bash scripts/preset.sh release
suite coverage bash scripts/coverage.sh
suite clang bash scripts/clang.sh
suite sanitizers bash scripts/sanitize.sh
suite memcheck bash scripts/memcheck.sh
suite fuzzing bash scripts/fuzz.sh "${CTL_FUZZ_SECONDS:-30}"
suite reproducible bash scripts/check-reproducible.sh
[ ${#cross[@]} -eq 0 ] || suite cross bash scripts/cross.sh "${cross[@]}"
ran=$((ran + 1))
wait "$package_job" || failed+=(package)
cat "$package_log"

if [ -s "$CTL_SKIP_LOG" ]; then
  echo "skips and fallbacks, each with its reason:"
  sed 's/^/  /' "$CTL_SKIP_LOG"
else
  echo "no host features missing"
fi
command -v ccache >/dev/null && ccache --show-stats | sed -n 's/^ *\(Hits\|Misses\): */ccache: \1: /p'
[ ${#failed[@]} -eq 0 ] || echo "failed suites: ${failed[*]}" >&2
echo "suites: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
