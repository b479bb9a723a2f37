#!/usr/bin/env python3
"""Sets db_bench's medians beside redis-benchmark's rate, for one server or
a cluster: commands per second and their ratio, and the layer's CPU beyond
its hiredis twin.

compare.py REDIS_BENCHMARK_CSV DB_BENCH_JSON OUT_JSON AREA WHERE

AREA names the rows ("db", "db-cluster"); WHERE is appended to the figure
names and the headline ("" or " on a cluster")."""
import csv
import json
import sys

rb_csv, bench_json, out_json, area, where = sys.argv[1:6]
# redis-benchmark --cluster prints the masters it found before the CSV rows.
rb = {row[0]: float(row[1]) for row in csv.reader(open(rb_csv)) if len(row) > 1 and row[0] != "test"}
bench = [b for b in json.load(open(bench_json))["benchmarks"] if b.get("aggregate_name") == "median"]
base = sum(rb.values()) / len(rb)
alternative = "redis-benchmark --cluster SET/HSET" if where else "redis-benchmark SET/HSET"
print(f"{alternative.split(' SET')[0]} (1 client, no pipelining): " +
      ", ".join(f"{k} {v:.0f}/s" for k, v in rb.items()))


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
        rows.append({"area": area, "figure": f"{name(b)[3:]}{where}{':' if where else ''} layer CPU beyond the round trips",
                     "value": extra, "unit": "% of call", "target": "< 10%", "met": extra < 10,
                     "note": f"{seconds(b)*1e6:.0f} us/op, raw twin {seconds(same)*1e6:.0f} us/op"})
    if not name(b).startswith("BM_Raw"):
        rows.append({"area": area, "figure": f"{name(b)[3:]}{where} commands/s", "value": cps, "unit": "cmd/s",
                     "alternative": alternative, "alt_value": base, "ratio": cps / base, "higher_is_better": True})
    print(line)
json.dump(rows, open(out_json, "w"), indent=1)
