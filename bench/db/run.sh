#!/usr/bin/env bash
# Starts a private redis-server (loopback, no persistence), runs
# redis-benchmark (one client, no pipelining, SET and HSET) and db_bench
# against it, and prints the layer's commands per second beside
# redis-benchmark's.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
mkdir -p "$out"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dir=$(mktemp -d)
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" --logfile "$dir/redis.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

redis-benchmark -h 127.0.0.1 -p "$port" -c 1 -P 1 -n 20000 -t set,hset --csv >"$out/redis-benchmark.csv"
TARN_BENCH_REDIS="127.0.0.1:$port" "$build/bench/db/db_bench" --benchmark_format=json \
  --benchmark_out="$out/db_bench.json" --benchmark_out_format=json >/dev/null

python3 "$(dirname "$0")/../db/compare.py" "$out/redis-benchmark.csv" "$out/db_bench.json" "$out/db.json" db ""
