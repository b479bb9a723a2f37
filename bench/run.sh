#!/usr/bin/env bash
# Runs every benchmark script of bench/*/ against the build folder given.
# Results go to bench/results/ (not committed).
set -euo pipefail
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/results"
for script in "$here"/*/run.sh; do
  [[ -x "$script" ]] || continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build" "$here/results"
done
