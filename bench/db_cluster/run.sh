#!/usr/bin/env bash
# Starts a private three-master Redis Cluster (loopback, no persistence),
# runs redis-benchmark --cluster (one client, no pipelining, SET and HSET)
# and db_bench against it, and prints the layer's commands per second beside
# redis-benchmark's, and the layer's CPU beyond its hiredis twin.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
mkdir -p "$out"
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
nodes=()
for i in 1 2 3; do
  # Two free ports: the clients' and the cluster bus's (by default the
  # port plus 10000, which may be taken or beyond 65535).
  read -r port bus < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
  mkdir "$dir/$port"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir/$port" \
    --logfile "$dir/$port/redis.log" --cluster-enabled yes --cluster-config-file nodes.conf --cluster-port "$bus" &
  pids+=($!)
  nodes+=("127.0.0.1:$port")
  for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
done
redis-cli --cluster create "${nodes[@]}" --cluster-yes >/dev/null
first=${nodes[0]##*:}
for _ in $(seq 200); do
  redis-cli -p "$first" cluster info | grep -q cluster_state:ok && break
  sleep 0.05
done
sleep 1  # every node learns the final map

redis-benchmark --cluster -h 127.0.0.1 -p "$first" -c 1 -P 1 -n 20000 -t set,hset --csv >"$out/redis-benchmark-cluster.csv"
seeds=$(IFS=,; echo "${nodes[*]}")
TARN_BENCH_CLUSTER="$seeds" "$build/bench/db/db_bench" --benchmark_filter='StructuredValue/' --benchmark_format=json \
  --benchmark_out="$out/db_cluster_bench.json" --benchmark_out_format=json >/dev/null

python3 "$(dirname "$0")/../db/compare.py" "$out/redis-benchmark-cluster.csv" "$out/db_cluster_bench.json" "$out/db_cluster.json" db-cluster " on a cluster"
