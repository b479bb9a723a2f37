#!/usr/bin/env bash
# Client CPU per pushed entry of a restore beside a bare libcurl multi
# client, and restores with --jobs 1 to 16 on loopback and at 5 ms
# (measure.py says what and how).
set -euo pipefail
build=${1:-build/bench}
out=${2:-$(dirname "$0")/../results}
for tool in curl; do
  command -v "$tool" >/dev/null || { echo "clientcpu: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "clientcpu: GNU time is missing; run scripts/setup.sh" >&2; exit 1; }
exec python3 "$(dirname "$0")/measure.py" "$build" "$out"
