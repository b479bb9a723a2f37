#!/usr/bin/env bash
# Upload of a 45 MB document to a private moto_server on loopback (signature
# checks on): bench/s3/s3_upload (tarn::s3::Client::Put, 8 MiB multipart
# parts) beside one signed `curl --aws-sigv4 -T` PUT of the same file, in
# alternating rounds (TARN_BENCH_ROUNDS, default 5); median wall time and
# peak RSS of both, and of the client sending one PUT too (measure.py says
# how). TARN_BENCH_S3_MB sets the size (MB, default 45).
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
here=$(cd "$(dirname "$0")" && pwd)
command -v curl >/dev/null || { echo "s3: curl is missing; run scripts/setup.sh" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "s3: GNU time is missing; run scripts/setup.sh" >&2; exit 1; }
[[ -x "$build/bench/s3/s3_upload" ]] || { echo "s3: $build/bench/s3/s3_upload is missing; build it first" >&2; exit 1; }
python3 -c 'import moto.server, boto3' 2>/dev/null ||
  { echo "s3: python3 cannot import moto and boto3; run scripts/setup.sh test" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d /tmp/tarn-s3-bench.XXXXXX)
moto=
stop() {
  if [[ -n $moto ]]; then
    kill "$moto" 2>/dev/null || true
    wait "$moto" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

# Three unsigned calls are allowed (they make the access key, measure.py);
# every later request must be signed with that key. Objects and parts stay in
# moto's memory (by default it spills anything above 5 MiB to a temporary
# file, and the shared disk's write-back then stalls single rounds for
# seconds). Another process may take the port between the probe and the
# bind, so a few attempts.
for _ in 1 2 3; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  INITIAL_NO_AUTH_ACTION_COUNT=3 MOTO_S3_DEFAULT_KEY_BUFFER_SIZE=$((1 << 30)) python3 -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
  moto=$!
  for _ in $(seq 600); do
    kill -0 "$moto" 2>/dev/null || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break 2; fi
    sleep 0.1
  done
  kill "$moto" 2>/dev/null || true
  wait "$moto" 2>/dev/null || true
  moto=
done
[[ -n $moto ]] || { echo "s3: moto_server did not start: $(tail -n 1 "$work/moto.log")" >&2; exit 1; }

python3 "$here/measure.py" "$build" "$out" "http://127.0.0.1:$port" "$work" --moto-pid "$moto"
