#!/usr/bin/env bash
# Growth table: backup, restore, diff, sync and validate at 1,000, 10,000 and
# 100,000 tenants (1,000,000 with TARN_BENCH_SCALE=full), wall time and peak
# RSS beside curl + jq, curl --parallel and jq; a plot with gnuplot
# (measure.py says what and how). The 100,000 row takes a few minutes.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "scale: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "scale: GNU time is missing; run scripts/setup.sh" >&2; exit 1; }
exec python3 "$(dirname "$0")/measure.py" "$build" "$out"
