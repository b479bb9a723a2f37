#!/usr/bin/env bash
# Empties a sandbox between restore runs: no configuration, no request log.
# Usage: reset_sandbox.sh BASE_URL
set -euo pipefail
curl -sf -X POST -H 'Content-Type: application/json' --data-binary '{}' "$1/_sandbox/state" -o /dev/null
curl -sf -X DELETE "$1/_sandbox/requests" -o /dev/null
