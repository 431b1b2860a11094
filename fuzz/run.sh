#!/usr/bin/env bash
# A long fuzzing campaign: every target for SECONDS (default 600), one after
# the other, each on all cores' worth of the seeds and earlier finds kept in
# build/fuzz-campaign/. Prints executions, crashes and coverage per target.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
scripts/ensure-deps.sh
build=build/fuzz-campaign
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^  \([a-z_0-9]*\)$/\1/p' fuzz/targets.cmake)
fi
printf '%-16s %12s %10s %8s %8s %8s\n' target executions exec/s edges features crashes
status=0
for t in "${targets[@]}"; do
  work=$build/work/$t
  log=$build/$t.log
  rc=0
  fuzz/run-one.sh "$build/fuzz_$t" "fuzz/corpus/$t" "$work" "$seconds" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  crashes=$(find "$work" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' | wc -l)
  printf '%-16s %12s %10s %8s %8s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "$(awk '{print $2}' <<<"$cov")" \
    "$(awk '{print $4}' <<<"$cov")" "$crashes"
  if ((rc != 0 || crashes > 0)); then
    status=1
    echo "  $t failed (exit $rc): see $log and $work/" >&2
  fi
done
exit $status
