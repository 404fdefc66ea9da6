#!/usr/bin/env bash
# The whole test suite under address+undefined (preset asan, build-asan/) and
# under thread (preset tsan, build-tsan/) sanitizers: unit tests, fuzz corpus
# replays and the end-to-end suites, whose ctl is the sanitized one. The
# presets hold the sanitizers' options; `ctest --preset asan -R NAME` runs one
# test as this does.
#
#   scripts/sanitize.sh              # both
#   scripts/sanitize.sh tsan
#
# LeakSanitizer stops the program's threads with ptrace to look for leaks;
# where the host forbids ptrace (host feature ptrace) the address build runs
# without leak detection, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/host-features.sh

presets=("$@")
[ ${#presets[@]} -ne 0 ] || presets=(asan tsan)
if ! host_has ptrace; then
  export CTL_ASAN_OPTIONS=detect_leaks=0
  host_fallback "${CTL_SUITE:-sanitizers}" "leak detection" "$(host_missing_reason ptrace), which LeakSanitizer needs"
fi

bash scripts/install-deps.sh
failed=()
for preset in "${presets[@]}"; do
  echo "sanitize: $preset"
  CTL_SUITE="${CTL_SUITE:-sanitizers} $preset" bash scripts/preset.sh "$preset" || failed+=("$preset")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "sanitize: failures under ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: all green"
