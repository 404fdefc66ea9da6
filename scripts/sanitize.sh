#!/usr/bin/env bash
# Builds the whole test suite under address+undefined (build-asan/) and under
# thread (build-tsan/) sanitizers and runs CTest in each: unit tests, fuzz
# corpus replays and the end-to-end suites, whose ctl is the sanitized one.
#
#   scripts/sanitize.sh                  # both builds
#   SANITIZE_CXX=g++ scripts/sanitize.sh # one compiler for both
#   SANITIZE_BUILDS=thread scripts/sanitize.sh
#
# address+undefined builds with clang 14, thread with g++: clang links its
# thread sanitizer run time whole into the program, and that run time's
# operator new and delete collide with ctl's own (which report exhausted
# memory); g++ links it as a shared library, which ours simply override.
#
# A sanitized ctl is linked dynamically, so tests that need the static ctl
# (one that starts with no free descriptor) skip themselves when they see
# CTL_SANITIZED=1. A sanitizer's report ends the program at once with its own
# exit status, 86 to 88, which no test takes for one of ctl's.
#
# Both are unity builds (the sources of a target compiled as one), which
# take 35 to 45 % less processor time here; ctl's own sources are compiled
# one by one all the same, and the release build checks that every source
# compiles on its own.
#
# LeakSanitizer stops the program's threads with ptrace to look for leaks;
# where the host forbids ptrace (host feature ptrace) the address build runs
# without leak detection, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/host-features.sh

read -r -a builds <<<"${SANITIZE_BUILDS:-address thread}"

export CTL_SANITIZED=1
leaks=1
if ! host_has ptrace; then
  leaks=0
  host_fallback "${CTL_SUITE:-sanitizers}" "leak detection" "$(host_missing_reason ptrace), which LeakSanitizer needs"
fi
export ASAN_OPTIONS=halt_on_error=1:exitcode=86:detect_leaks=$leaks:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:exitcode=87:print_stacktrace=1
# A connect or query failure exits at once with the run time's threads still
# there, by design; that is not a leak worth a report.
export TSAN_OPTIONS=halt_on_error=1:exitcode=88:second_deadlock_stack=1:report_thread_leaks=0

bash scripts/install-deps.sh
failed=()
for build in "${builds[@]}"; do
  case $build in
    address) dir=build-asan sanitizers="address;undefined" cxx=${SANITIZE_CXX:-clang++-14} ;;
    thread) dir=build-tsan sanitizers=thread cxx=${SANITIZE_CXX:-g++} ;;
    *) echo "sanitize: unknown build '$build' (address or thread)" >&2; exit 2 ;;
  esac
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCTL_TESTS=ON -DCTL_SANITIZE="$sanitizers" -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake --build "$dir" -j2
  echo "sanitize: $sanitizers"
  CTL_SUITE="${CTL_SUITE:-sanitizers} $build" ctest --test-dir "$dir" --output-on-failure -j2 || failed+=("$sanitizers")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "sanitize: failures under ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: all green"
