#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/) and runs each
# for SECONDS seconds, as many at once as there are processors (FUZZ_JOBS),
# on a scratch copy of its committed corpus: new inputs, logs and crash
# reproducers go to build-fuzz/runs/TARGET/, never into fuzz/corpus/. Fails when any target finds a crash, a leak, a
# time-out or a memory blow-up; the reproducer's path is printed.
#
#   scripts/fuzz.sh 60           # a minute per target
#   FUZZ_TARGETS=fuzz_auth scripts/fuzz.sh 600
#   FUZZ_RUNS=10000000 FUZZ_MERGE=1 scripts/fuzz.sh 3600   # a campaign (fuzz/README.md)
#
# FUZZ_RUNS ends each target after that many executions, if SECONDS have not
# run out first. FUZZ_MERGE=1 then merges, for each target without findings,
# what it found into its committed corpus: of the new inputs, only the
# smallest that add coverage the corpus lacks are copied in (named by their
# SHA-1; fuzz/make_corpus.py leaves such files alone).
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
# Not a unity build: built as one, fuzz_message runs four times fewer
# inputs a second.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCTL_FUZZ=ON -DCTL_TESTS=OFF -DCMAKE_UNITY_BUILD=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]}"

leaks=1
if ! host_has ptrace; then
  leaks=0
  host_fallback "${CTL_SUITE:-fuzzing}" "leak detection" "$(host_missing_reason ptrace), which LeakSanitizer needs"
fi
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=$leaks:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# fuzz_one TARGET: runs one target; its summary and exit status go to
# build-fuzz/runs/TARGET/summary and status.
fuzz_one() {
  local target=$1 run=build-fuzz/runs/$1 status=0
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp fuzz/corpus/"$target"/* "$run/corpus/"
  # Input sizes stay small, so any one allocation near 256 MiB is a finding;
  # no input of ours should take a second. libFuzzer and the sanitizers
  # themselves reach about 500 MiB in ten minutes, hence the room.
  build-fuzz/fuzz/"$target" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -max_len="${max_len[$target]:-4096}" \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -detect_leaks="$leaks" -print_final_stats=1 \
    -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1 || status=$?
  local runs took coverage
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$run/log")
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' "$run/log" | tail -n 1)
  {
    echo "fuzz: $target: ${runs:-?} executions in ${took:-$seconds} s (${coverage:-no coverage line}), exit status $status"
    if [ "$status" -ne 0 ]; then
      grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$run/log" | head -n 8 || true
    elif [ -n "${FUZZ_MERGE:-}" ]; then
      build-fuzz/fuzz/"$target" -merge=1 -max_len="${max_len[$target]:-4096}" fuzz/corpus/"$target" \
        "$run/corpus" >"$run/merge.log" 2>&1
      echo "fuzz: $target: corpus merged: $(find fuzz/corpus/"$target" -type f | wc -l) files," \
        "$(cat fuzz/corpus/"$target"/* | wc -c) bytes"
    fi
  } >"$run/summary"
  echo "$status" >"$run/status"
}

# A target is one process on one processor: as many run at once as there
# are processors, each for its full time.
jobs=${FUZZ_JOBS:-$(nproc)}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait
failed=()
for target in "${targets[@]}"; do
  cat "build-fuzz/runs/$target/summary"
  [ "$(cat "build-fuzz/runs/$target/status" 2>/dev/null)" = 0 ] || failed+=("$target")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}; logs and reproducers under build-fuzz/runs/" >&2
  exit 1
fi
echo "fuzz: no findings"
