#!/usr/bin/env bash
# Uploads 1 GiB (TARN_BENCH_UPLOAD_MIB to change it) through the storage
# pipeline and through curl | openssl, in alternating rounds
# (TARN_BENCH_ROUNDS, default 5), and prints both median throughputs, their
# ratio and the pipeline's peak memory.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
mkdir -p "$out"
mib=${TARN_BENCH_UPLOAD_MIB:-1024}
"$build/bench/storage/storage_upload_bench" "$mib" "${TARN_BENCH_ROUNDS:-5}" | tee "$out/storage_upload.txt"

python3 - "$out/storage_upload.txt" "$out/storage.json" "$mib" <<'PY'
import json, re, sys
text = open(sys.argv[1]).read()
ours = float(re.search(r"Upload .*?:\s+(\d+) MiB/s", text).group(1))
theirs = float(re.search(r"curl \| openssl .*?:\s+(\d+) MiB/s", text).group(1))
peak = float(re.search(r"peak memory of this process: ([\d.]+) MiB", text).group(1))
size = f"{int(sys.argv[3]) / 1024:g} GiB" if int(sys.argv[3]) >= 1024 else f"{sys.argv[3]} MiB"
rows = [
    {"area": "storage", "figure": f"Upload {size} through AES-256-CTR", "value": ours, "unit": "MiB/s",
     "alternative": "curl | openssl enc -d", "alt_value": theirs, "ratio": ours / theirs,
     "target": ">= 1x", "met": ours >= theirs, "higher_is_better": True},
    {"area": "storage", "figure": "Upload peak memory (server included)", "value": peak, "unit": "MiB",
     "target": "< 64 MiB", "met": peak < 64},
]
json.dump(rows, open(sys.argv[2], "w"), indent=1)
PY
