#!/usr/bin/env bash
# End-to-end figures of tarn-cli against two local sandboxes, beside curl
# (and jq) doing the same requests. TARN_BENCH_ROUNDS sets the number of
# alternating rounds (default 5), TARN_BENCH_TENANTS the configuration size.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
for tool in hyperfine curl jq; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
exec python3 "$(dirname "$0")/measure.py" "$build" "$out"
