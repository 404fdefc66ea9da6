#!/usr/bin/env bash
# The memcheck preset: every end-to-end suite (label e2e) with each ctl run
# under valgrind's memcheck. Memcheck needs a dynamically linked ctl (it
# replaces malloc at load time): the release tree links one from the same
# objects as the shipped ctl (ctl_dynamic). A memcheck error changes ctl's
# exit status to 99, which the suites' byte-for-byte checks catch; the logs
# of runs that found something are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset memcheck
rm -f build/valgrind.*.log
status=0
ctest --preset memcheck || status=$?
for log in build/valgrind.*.log; do
  [ -e "$log" ] || continue
  # Only valgrind's own lines count: a ctl started with its standard output
  # closed writes its report into the log that took descriptor 1.
  grep -q '^==[0-9]*==' "$log" || continue
  echo "== $log"; cat "$log"; status=1
done
exit "$status"
