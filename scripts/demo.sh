#!/usr/bin/env bash
# The demo: until backup and restore run against the sandbox service, it
# shows the tool's help and nothing else.
set -euo pipefail
build=${1:-build/release}
"$build/src/cmd/tarn-cli" --help
