#!/usr/bin/env bash
# Runs every benchmark script of bench/*/ against the build folder given,
# then prints one table of all figures and writes it to
# bench/results/latest.md (the folder is not committed).
#
# TARN_BENCH_ONLY="micro e2e" runs only those areas; TARN_BENCH_ROUNDS sets
# the alternating rounds (default 5).
set -euo pipefail
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
results="$here/results"
mkdir -p "$results"
for script in "$here"/*/run.sh; do
  [[ -x "$script" ]] || continue
  area=$(basename "$(dirname "$script")")
  if [[ -n ${TARN_BENCH_ONLY:-} && " $TARN_BENCH_ONLY " != *" $area "* ]]; then continue; fi
  rm -f "$results/$area.json"
  echo "== $area"
  # Nice, so that others sharing the machine keep it usable.
  nice -n 5 "$script" "$build" "$results"
done
echo
python3 "$here/report.py" "$results"
