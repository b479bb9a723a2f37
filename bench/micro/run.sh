#!/usr/bin/env bash
# Micro-benchmarks: document encode/decode beside nlohmann::json on a large
# generated document, the logger, the formatter and the request helper beside
# bare libcurl. Repetitions are interleaved at random between benchmarks so
# that each pair sees the same load; figures are medians.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/../e2e/make_config.py" --tenants "${TARN_BENCH_TENANTS:-10000}" "$work/document.json"
TARN_BENCH_DOCUMENT="$work/document.json" "$build/bench/micro/micro_bench" \
  --benchmark_repetitions="${TARN_BENCH_ROUNDS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${TARN_BENCH_MIN_TIME:-0.2}" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out/micro_bench.json" --benchmark_out_format=json >/dev/null

python3 - "$out/micro_bench.json" "$out/micro.json" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
by = {b["run_name"].split("/")[0]: b for b in runs}
def ns(n, real=False):
    # CPU time for in-process work, which a busy shared machine does not
    # blur; wall time for calls that wait on a server.
    b = by[n]
    return b["real_time" if real else "cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
def mbs(n):
    return by[n]["bytes_per_second"] / 1e6
rows = []
def add(figure, value, unit, alt=None, alt_value=None, higher=False, target=None, met=None, note=""):
    r = {"area": "micro", "figure": figure, "value": value, "unit": unit, "note": note}
    if alt:
        r.update(alternative=alt, alt_value=alt_value, ratio=value / alt_value, higher_is_better=higher)
    if target:
        r.update(target=target, met=met)
    rows.append(r)
add("backup document decode (CPU)", mbs("BM_DocumentDecode"), "MB/s", "nlohmann::json::parse", mbs("BM_NlohmannParse"), True)
add("backup document encode (CPU)", mbs("BM_DocumentEncode"), "MB/s", "nlohmann::json::dump", mbs("BM_NlohmannDump"), True)
add("log record written to a file (CPU)", ns("BM_LogRecordToFile"), "ns")
f = ns("BM_LogRecordFilteredOut")
add("log record filtered out by level (CPU)", f, "ns", target="< 50 ns", met=f < 50)
add("Sprintf, 5 mixed verbs (CPU)", ns("BM_SprintfMixed"), "ns", "snprintf (same text)", ns("BM_SnprintfBaseline"))
add("Sprintf of a wrapped error (CPU)", ns("BM_SprintfError"), "ns")
# The helper and bare libcurl, both on a kept connection to a server that
# sets TCP_NODELAY: wall time, and CPU of the calling thread per call.
h, c = ns("BM_RequestHelper", True) / 1e3, ns("BM_RawCurl", True) / 1e3
hc, cc = ns("BM_RequestHelper") / 1e3, ns("BM_RawCurl") / 1e3
oc = ns("BM_RequestHelperSendOnce") / 1e3
fresh = ns("BM_RawCurlFresh", True) / 1e3
add("request helper, one POST on a kept loopback connection (wall)", h, "us", "bare libcurl, kept connection", c,
    note=f"bare libcurl on a new connection per call: {fresh:.0f} us")
add("request helper, one POST: CPU of the calling thread", hc, "us", "bare libcurl, kept connection", cc,
    note=f"sent once, as a restore's additions: {oc:.0f} us")
# A server that writes its answer in two parts with Nagle's algorithm on.
nh, nc = ns("BM_RequestHelperNagleServer", True) / 1e3, ns("BM_RawCurlNagleServer", True) / 1e3
nf = ns("BM_RawCurlFreshNagleServer", True) / 1e3
add("one POST, kept connection, server without TCP_NODELAY (wall)", nh, "us", "bare libcurl, same server", nc,
    note=f"bare libcurl on a new connection per call: {nf:.0f} us")
json.dump(rows, open(sys.argv[2], "w"), indent=1)
for r in rows:
    line = f"{r['figure']:<40} {r['value']:10.1f} {r['unit']}"
    if "alternative" in r:
        line += f"   {r['alternative']}: {r['alt_value']:.1f} {r['unit']} (ratio {r['ratio']:.2f})"
    print(line)
PY
