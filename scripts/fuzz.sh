#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (address and undefined-behaviour checks) and runs each
# for a given time, starting from its checked-in corpus. Findings land in build/fuzz/findings/<name>/;
# a reproducer worth keeping goes into fuzz/corpus/<name>/ so the test suite replays it.
#
#   bash scripts/fuzz.sh [seconds per target, default 120] [target names...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${1:-120}
shift || true
build=${QUILLON_FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=ON \
  -DQUILLON_FUZZ=ON -DQUILLON_BENCH=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
fi
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
printf '%-24s %14s %10s  %s\n' target executions corpus result
for name in "${targets[@]}"; do
  work="$build/findings/$name"
  mkdir -p "$work/corpus"
  cp -n fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
  log="$work/run.log"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work/corpus" >"$log" 2>&1; then
    result=clean
  else
    result="FINDING (see $log)"
    status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [[ -z "$execs" ]]; then execs=$(grep -o '#[0-9]*' "$log" | tail -1 | tr -d '#'); fi
  printf '%-24s %14s %10s  %s\n' "$name" "${execs:-?}" "$(ls "$work/corpus" | wc -l)" "$result"
done
exit $status
