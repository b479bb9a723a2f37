#!/usr/bin/env bash
# Peak memory of tarn-cli against a gzip bomb (a few MB that inflate to
# 3 GiB) served by a local sandbox: with --max-answer-size 64MiB and with
# the default cap.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
[[ -x /usr/bin/time ]] || { echo "memory: /usr/bin/time (GNU time) is missing; run scripts/setup.sh" >&2; exit 1; }
exec python3 "$(dirname "$0")/measure.py" "$build" "$out"
