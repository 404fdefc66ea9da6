#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/) and runs each
# for SECONDS seconds, as many at once as there are processors (CTL_JOBS),
# on a scratch copy of its committed corpus: new inputs, logs and crash
# reproducers go to build-fuzz/runs/TARGET/, never into fuzz/corpus/. Fails
# when any target finds a crash, a leak, a time-out or a memory blow-up; the
# reproducer's path is printed. The targets, and the longest input worth
# trying for each, are the fuzz preset's tests (fuzz/CMakeLists.txt), which
# replay the corpora: `ctest --preset fuzz`.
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
source scripts/lib.sh
source scripts/host-features.sh

seconds=${1:?usage: scripts/fuzz.sh SECONDS}

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The targets are the fuzz preset's tests (label fuzz), each a replay of its
# committed corpus: TARGET PROGRAM MAX_LEN, read off the replay's command.
all=()
declare -A program=() max_len=()
while read -r target binary length; do
  all+=("$target") program[$target]=$binary max_len[$target]=$length
done < <(ctest --preset fuzz -L fuzz --show-only=json-v1 | "$python" -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    length = next(a for a in command if a.startswith("-max_len=")).split("=", 1)[1]
    print(test["name"].removeprefix("fuzz."), command[0], length)')
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
for target in "${targets[@]}"; do
  [ -n "${program[$target]:-}" ] || { echo "fuzz: no target $target (${all[*]})" >&2; exit 2; }
done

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
  "${program[$target]}" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -max_len="${max_len[$target]}" \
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
      "${program[$target]}" -merge=1 -max_len="${max_len[$target]}" fuzz/corpus/"$target" \
        "$run/corpus" >"$run/merge.log" 2>&1
      echo "fuzz: $target: corpus merged: $(find fuzz/corpus/"$target" -type f | wc -l) files," \
        "$(cat fuzz/corpus/"$target"/* | wc -c) bytes"
    fi
  } >"$run/summary"
  echo "$status" >"$run/status"
}

# A target is one process on one processor: as many run at once as there
# are processors, each for its full time.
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
