#!/usr/bin/env bash
# Transport figures: parallel restores at a WAN-like latency beside curl
# --parallel, --jobs 8 against --jobs 1, and restores over TLS with and
# without kept connections. TARN_BENCH_ROUNDS sets the rounds (default 3
# here: a --jobs 1 run at 5 ms takes about a minute),
# TARN_BENCH_TRANSPORT_TENANTS the document size (default 10,000).
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
for tool in hyperfine curl openssl; do
  command -v "$tool" >/dev/null || { echo "transport: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
exec python3 "$(dirname "$0")/measure.py" "$build" "$out"
