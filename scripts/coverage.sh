#!/usr/bin/env bash
# Branch coverage of the release suite: builds ctl and its tests with gcov's
# counters (the coverage preset, build-coverage/), runs the whole suite on it,
# and prints lines and branches, covered of total, for each folder of src/.
# Every branch of src/dbus, src/client and src/query that no test takes must
# be in tests/coverage/untaken.txt with its reason; one that is not fails the
# suite, and an entry whose branches are now taken, or whose line is gone, is
# a warning (tests/coverage/report.py).
#
#   scripts/coverage.sh
#   scripts/coverage.sh --by-feature    # also rewrites tests/coverage/by-feature.txt
#
# On a host that lacks a feature, the tests that need it skip, and the skip
# log names the feature (scripts/host_features.py). The branches that only
# those tests take are listed by feature in tests/coverage/by-feature.txt:
# they, and no others, go unchecked there, and the report says which and why.
# --by-feature makes that list anew: the suite once more for each feature,
# without it (CTL_WITHOUT), on a host that has them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/host-features.sh
bash scripts/install-deps.sh gcovr

# The features that tests of this suite may lack (--by-feature).
features=(ptrace netns unshare setuid ipv6)

# The coverage preset builds at -O0 (Debug): every condition of the source
# stays a branch of its own, on its own line, so the figures are the
# source's. -Og already folds away the conditions that inlining makes known
# and threads jumps, so branches vanish from some lines and move to others.
# Debug also leaves out _FORTIFY_SOURCE (which needs optimisation) and with
# it the one test of the release suite that is not run here, the hardening
# check: it reads the flags of the binary as it ships, which this one is not.
# A unity build compiles in half the time; gcov still counts each line in its
# own file.
build=build-coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage

# measure JSON SKIPS: runs the suite from counts of nothing, and writes
# gcovr's report to JSON and the suite's skips to SKIPS; fails when a test does.
measure() {
  local json=$1 skips=$2 status=0
  find "$build" -name '*.gcda' -delete
  # A run that cannot write its profile (another user, no free descriptor)
  # says why in profile-errors.log, which any user may write to.
  : >"$build/profile-errors.log"
  chmod 666 "$build/profile-errors.log"
  : >"$skips"
  CTL_SKIP_LOG=$PWD/$skips ctest --preset coverage || status=1
  if [ -s "$build/profile-errors.log" ]; then
    echo "coverage: $(grep -c . "$build/profile-errors.log") profile files not written, by runs" \
      "as another user or without a free descriptor ($build/profile-errors.log)"
  fi
  # Branches that no source can take are left out: the exception edge of
  # each call that may throw, which only an exception thrown through it takes
  # (the wire, the client and the query throw none; exhausted memory aborts),
  # and any branch on a line of braces alone (the clean-up at the end of a
  # scope). gcov marks an exception edge only in a block that has run, so in
  # code that no test reaches each call still counts as two untaken branches;
  # the untaken list counts them as they come.
  gcovr --root . --object-directory "$build" --filter 'src/' -j "$jobs" \
    --exclude-throw-branches --exclude-unreachable-branches --json "$json" "$build"
  return "$status"
}

status=0
measure "$build/coverage.json" "$build/skips.log" || status=1
[ -z "${CTL_SKIP_LOG:-}" ] || cat "$build/skips.log" >>"$CTL_SKIP_LOG"
"$python" tests/coverage/report.py "$build/coverage.json" tests/coverage/untaken.txt \
  --skips "$build/skips.log" --by-feature tests/coverage/by-feature.txt || status=1

if [ "${1:-}" = --by-feature ]; then
  [ ! -s "$build/skips.log" ] || { echo "coverage: --by-feature needs a host that skips nothing" >&2; exit 1; }
  list=$build/by-feature.txt
  sed '/^[^#]/,$d' tests/coverage/by-feature.txt >"$list"
  for feature in "${features[@]}"; do
    echo "coverage: the suite without $feature"
    CTL_WITHOUT=$feature measure "$build/without-$feature.json" "$build/without-$feature.log" || status=1
    "$python" tests/coverage/report.py "$build/without-$feature.json" tests/coverage/untaken.txt \
      --compare "$build/coverage.json" "$feature" >>"$list"
  done
  mv "$list" tests/coverage/by-feature.txt
fi
exit "$status"
