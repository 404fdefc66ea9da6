#!/usr/bin/env bash
# Runs the end-to-end suites with every ctl under valgrind's memcheck. Memcheck
# needs a dynamically linked ctl (it replaces malloc at load time), so this
# builds one of its own in build-memcheck/. A memcheck error changes ctl's exit
# status to 99, which the suites' byte-for-byte checks catch; the logs of runs
# that found something are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Only what the end-to-end suites run: ctl and the error-number table. A unity
# build compiles it in about half the time; ctl's own sources are compiled
# one by one all the same.
cmake -S . -B build-memcheck -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCTL_STATIC=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-memcheck -j2 --target ctl errno_numbers >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export CTL_WRAPPER="$(command -v valgrind) --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --log-file=$logs/vg.%p"
status=0
ctest --test-dir build-memcheck --output-on-failure -j2 -R 'e2e\.test_(road|query|report|handshake|framing|transports)' || status=$?
for log in "$logs"/vg.*; do
  # Only valgrind's own lines count: a ctl started with its standard output
  # closed writes its report into the log that took descriptor 1.
  grep -q '^==[0-9]*==' "$log" || continue
  echo "== $log"; cat "$log"; status=1
done
exit "$status"
