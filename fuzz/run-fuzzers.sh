#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build folder, then runs each for the given number of seconds, several at a time.
#
#     fuzz/run-fuzzers.sh [seconds] [target ...]
#
# seconds defaults to 60; the targets (packet, channel, ...) default to every fuzz/<name>_fuzz.cpp.
# Environment: FUZZ_JOBS targets at once (default 8; each live target runs a few threads of its own),
# FUZZ_BUILD_DIR (default build/fuzz), FUZZ_WORK_DIR (default <build>/runs).
#
# Each target fuzzes a working corpus of its own, <work>/<name>/corpus, seeded from fuzz/corpus/<name>
# and fuzz/regressions/<name> (both only read). Its log is <work>/<name>/log; a crashing input is left
# as <work>/<name>/crash-* (keep it as fuzz/regressions/<name>/<what-it-shows>). The script prints
# the executions of each target and exits non-zero when any target failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
work=${FUZZ_WORK_DIR:-$build/runs}
jobs=${FUZZ_JOBS:-8}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVREL_SANITIZE=address -DOVREL_LIBFUZZER=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzz}"

run_one() {
  local name=$1
  local dir="$work/$name"
  mkdir -p "$dir/corpus"
  local seeds=("$root/fuzz/corpus/$name")
  if [ -d "$root/fuzz/regressions/$name" ]; then seeds+=("$root/fuzz/regressions/$name"); fi
  local status=0
  (cd "$dir" && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/" corpus "${seeds[@]}" >log 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

mkdir -p "$work"
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-18s %12s %8s  %s\n' target executions status log
for name in "${targets[@]}"; do
  dir="$work/$name"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  status=$(cat "$dir/status")
  printf '%-18s %12s %8s  %s\n' "$name" "${runs:-?}" "$status" "$dir/log"
  if [ "$status" != 0 ]; then failed=1; fi
done
exit "$failed"
