#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/) and runs each
# for SECONDS seconds, one after the other, on a scratch copy of its committed
# corpus: new inputs, logs and crash reproducers go to build-fuzz/runs/TARGET/,
# never into fuzz/corpus/. Fails when any target finds a crash, a leak, a
# time-out or a memory blow-up; the reproducer's path is printed.
#
#   scripts/fuzz.sh 60           # a minute per target
#   FUZZ_TARGETS=fuzz_auth scripts/fuzz.sh 600
#
# Leaks are findings where LeakSanitizer can run: it needs ptrace (host
# feature ptrace, scripts/host-features.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/host-features.sh

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
read -r -a targets <<<"${FUZZ_TARGETS:-fuzz_message fuzz_differential fuzz_auth fuzz_address fuzz_fixed_text}"

# The longest input worth trying per target: a few messages, a server line
# just over the client's 16 KiB limit, any plausible address, a few doubles.
declare -A max_len=([fuzz_message]=16384 [fuzz_differential]=16384 [fuzz_auth]=17000 [fuzz_address]=1024
                    [fuzz_fixed_text]=64)

bash scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCTL_FUZZ=ON -DCTL_TESTS=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]}"

leaks=1
if ! host_has ptrace; then
  leaks=0
  host_fallback "${CTL_SUITE:-fuzzing}" "leak detection" "$(host_missing_reason ptrace), which LeakSanitizer needs"
fi
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=$leaks:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  run=build-fuzz/runs/$target
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  status=0
  # Input sizes stay small, so any one allocation near 256 MiB is a finding;
  # no input of ours should take a second. libFuzzer and the sanitizers
  # themselves reach about 500 MiB in ten minutes, hence the room.
  build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -detect_leaks="$leaks" -print_final_stats=1 \
    -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, exit status $status"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$run/log" | head -n 8 >&2 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}; logs and reproducers under build-fuzz/runs/" >&2
  exit 1
fi
echo "fuzz: no findings"
