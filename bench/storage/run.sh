#!/usr/bin/env bash
# Uploads 1 GiB (TARN_BENCH_UPLOAD_MIB to change it) through the storage
# pipeline and through curl | openssl, and prints both throughputs, their
# ratio and the pipeline's peak memory.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
mkdir -p "$out"
"$build/bench/storage/storage_upload_bench" "${TARN_BENCH_UPLOAD_MIB:-1024}" | tee "$out/storage_upload.txt"
