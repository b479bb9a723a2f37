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

python3 - "$out/redis-benchmark.csv" "$out/db_bench.json" "$out/db.json" <<'PY'
import csv, json, sys
rb = {row[0].strip('"'): float(row[1].strip('"')) for row in csv.reader(open(sys.argv[1])) if row and row[0] != "test"}
bench = [b for b in json.load(open(sys.argv[2]))["benchmarks"] if b.get("aggregate_name") == "median"]
base = sum(rb.values()) / len(rb)
print("redis-benchmark (1 client, no pipelining): " + ", ".join(f"{k} {v:.0f}/s" for k, v in rb.items()))
def name(b):
    return b["run_name"].split("/")[0]
def seconds(b):
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
raw = {name(b): b for b in bench}
rows = []
for b in bench:
    cps = b["commands"] / seconds(b)
    line = f"{name(b):<28} {seconds(b)*1e6:8.1f} us/op  {cps:8.0f} commands/s  ratio {cps/base:5.2f}"
    same = raw.get(name(b).replace("BM_", "BM_Raw"))
    if same and same is not b:
        # The layer's own work is CPU time the raw twin does not spend; wall
        # time differences on a busy machine are mostly scheduling noise.
        extra = (b["cpu_time"] - same["cpu_time"]) / b["real_time"] * 100
        line += f"  layer CPU beyond raw {extra:4.1f}% of the call"
        rows.append({"area": "db", "figure": f"{name(b)[3:]} layer CPU beyond the round trips",
                     "value": extra, "unit": "% of call", "target": "< 10%", "met": extra < 10,
                     "note": f"{seconds(b)*1e6:.0f} us/op, raw twin {seconds(same)*1e6:.0f} us/op"})
    if not name(b).startswith("BM_Raw"):
        rows.append({"area": "db", "figure": f"{name(b)[3:]} commands/s", "value": cps, "unit": "cmd/s",
                     "alternative": "redis-benchmark SET/HSET", "alt_value": base, "ratio": cps / base,
                     "higher_is_better": True})
    print(line)
json.dump(rows, open(sys.argv[3], "w"), indent=1)
PY
