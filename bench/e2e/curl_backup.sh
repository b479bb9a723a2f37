#!/usr/bin/env bash
# The shell alternative to `tarn-cli backup`: log in, fetch the five parts
# with one curl (a new connection per request, as the tool makes), and
# compose one compact document with jq on standard output.
# Usage: curl_backup.sh BASE_URL USER WORK_DIR (password in RIMU_PASSWORD).
set -euo pipefail
base=$1/api/v1
user=$2
dir=$3
auth=$(curl -sf -H 'Content-Type: application/json' -H 'Connection: close' \
  --data-binary "{\"user\":\"$user\",\"password\":\"$RIMU_PASSWORD\"}" "$base/auth/login")
token=${auth#*\"token\":\"}
token=${token%%\"*}
curl -s -H "Authorization: Bearer $token" -H 'Accept: application/json' -H 'Connection: close' \
  "$base/proxy" -o "$dir/proxy.json" "$base/notifier/emitters" -o "$dir/destinations.json" \
  "$base/storages" -o "$dir/storages.json" "$base/tenants" -o "$dir/tenants.json" \
  "$base/commander" -o "$dir/commander.json"
jq -c -n --slurpfile p "$dir/proxy.json" --slurpfile d "$dir/destinations.json" \
  --slurpfile s "$dir/storages.json" --slurpfile t "$dir/tenants.json" --slurpfile c "$dir/commander.json" \
  '{backupDate: (now | todate), overwrite: false, proxy: $p[0].proxy, storages: $s[0].data,
    tenants: $t[0].data, defaultCommander: $c[0], destinations: $d[0]}'
