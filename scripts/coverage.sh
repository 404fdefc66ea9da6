#!/usr/bin/env bash
# Branch coverage of the release suite: builds ctl and its tests with gcov's
# counters in build-coverage/ (CTL_COVERAGE), runs the release build's CTest
# suite on it, and prints lines and branches, covered of total, for each
# folder of src/. Every branch of src/dbus, src/client and src/query that no
# test takes must be in tests/coverage/untaken.txt with its reason; one that
# is not fails the suite, and an entry whose branches are now taken, or whose
# line is gone, is a warning (tests/coverage/report.py).
#
#   scripts/coverage.sh
#
# On a host that lacks a feature, parts of the suite skip or take another way
# (scripts/host-features.sh), and the branches only they take go untaken: the
# list is then not enforced, and the skip log says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/host-features.sh
bash scripts/install-deps.sh gcovr

# The coverage preset (build-coverage/) builds at -O0 (Debug): every
# condition of the source stays a branch of its own, on its own line, so the
# figures are the source's. -Og already folds away the conditions that
# inlining makes known and threads jumps, so branches vanish from some lines
# and move to others. Debug also leaves out _FORTIFY_SOURCE (which needs
# optimisation) and with it the one test of the release suite that is not
# run here, the hardening check: it reads the flags of the binary as it
# ships, which this one is not. A unity build compiles in half the time;
# gcov still counts each line in its own file.
build=build-coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage

# Counts start from nothing. A run that cannot write its profile (another
# user, no free descriptor) says why in profile-errors.log, which any user
# may write to.
find "$build" -name '*.gcda' -delete
: >"$build/profile-errors.log"
chmod 666 "$build/profile-errors.log"

# The suite's own skips and fallbacks, to learn whether any part was left out.
skips=$build/skips.log
: >"$skips"
status=0
CTL_SKIP_LOG=$PWD/$skips ctest --preset coverage || status=1
[ -z "${CTL_SKIP_LOG:-}" ] || cat "$skips" >>"$CTL_SKIP_LOG"
if [ -s "$build/profile-errors.log" ]; then
  echo "coverage: $(grep -c . "$build/profile-errors.log") profile files not written, by runs" \
    "as another user or without a free descriptor ($build/profile-errors.log)"
fi

# Branches that no source can take are left out: the exception edge of each
# call that may throw, which only an exception thrown through it takes (the
# wire, the client and the query throw none; exhausted memory aborts), and
# any branch on a line of braces alone (the clean-up at the end of a scope).
# gcov marks an exception edge only in a block that has run, so in code that
# no test reaches each call still counts as two untaken branches; the
# untaken list counts them as they come.
gcovr --root . --object-directory "$build" --filter 'src/' -j "$jobs" \
  --exclude-throw-branches --exclude-unreachable-branches \
  --json "$build/coverage.json" "$build"

enforce=()
if [ -s "$skips" ]; then
  enforce=(--no-enforce)
  host_fallback "${CTL_SUITE:-coverage}" "unlisted untaken branches" \
    "reported, not failed: $(grep -c . "$skips") parts of the suite skipped or fell back here"
fi
"$python" tests/coverage/report.py "$build/coverage.json" tests/coverage/untaken.txt \
  "${enforce[@]}" || status=1
exit "$status"
