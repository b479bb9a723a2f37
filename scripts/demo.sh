#!/usr/bin/env bash
# The demo: a real `tarn-cli backup` of a sandbox service seeded with a
# sample configuration, a real `tarn-cli restore` into a second, empty
# sandbox, and a check that both services now hold the same configuration
# (entries matched by identifier, with tarn-cli's own diff).
# Both services speak HTTPS on their high ports with a certificate from a
# private authority made for this run, which tarn-cli trusts through
# --ca-cert, as it would a real deployment's. Everything listens on and
# talks to 127.0.0.1 only. Exits 0 only when the two configurations match.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default build/release; `make demo`)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
[[ $build = /* ]] || build="$root/$build"
tarn="$build/src/cmd/tarn-cli"
sandbox="$build/tools/quillon-sandbox/quillon-sandbox"
sample="$root/scripts/demo-config.json"
out="$build/demo"

for program in "$tarn" "$sandbox"; do
  if [[ ! -x $program ]]; then
    echo "demo: $program is missing; run 'make demo' (or 'make build') first" >&2
    exit 1
  fi
done
for tool in curl jq openssl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out"
chmod 700 "$out"

# Credentials of this run only; the password reaches tarn-cli through its
# environment rather than its command line.
user=demo-admin
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export RIMU_PASSWORD=$password

# A private certificate authority and a server certificate for 127.0.0.1,
# both valid for this day only; the keys stay in the run's private folder.
tls="$out/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=tarn-cli demo authority" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>"$tls/openssl.log" \
  || { cat "$tls/openssl.log" >&2; echo "demo: cannot make the certificate authority" >&2; exit 1; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tls/server-key.pem" -out "$tls/server.csr" 2>>"$tls/openssl.log" \
  || { cat "$tls/openssl.log" >&2; echo "demo: cannot make the server key" >&2; exit 1; }
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -CAcreateserial -days 1 \
  -extfile "$tls/server.ext" -out "$tls/server.pem" 2>>"$tls/openssl.log" \
  || { cat "$tls/openssl.log" >&2; echo "demo: cannot sign the server certificate" >&2; exit 1; }
ca="$tls/ca.pem"

pids=()
stop_sandboxes() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_sandboxes EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

# start_sandbox NAME [sandbox options...]: starts a sandbox on a free port
# and sets URL and PORT to where it listens.
start_sandbox() {
  local name=$1
  shift
  "$sandbox" --host 127.0.0.1 --port 0 --user "$user" --password "$password" \
    --tls-cert "$tls/server.pem" --tls-key "$tls/server-key.pem" "$@" \
    >"$out/$name.url" 2>"$out/$name.log" &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    if grep -q '^https://' "$out/$name.url" 2>/dev/null; then break; fi
    kill -0 "${pids[-1]}" 2>/dev/null || fail "the $name sandbox did not start: $(cat "$out/$name.log")"
    sleep 0.1
  done
  URL=$(head -n 1 "$out/$name.url")
  [[ $URL == https://127.0.0.1:* ]] || fail "the $name sandbox printed no address"
  PORT=${URL##*:}
}

# Lists of entries in the order of their identifiers: a restore with
# several jobs adds storages and tenants side by side, so the service may
# list them in another order than the document's.
by_id='def by_id: if type == "array" then sort_by(if type == "object" then .id // "" else . end) else . end;
  with_entries(.value |= by_id)'

# The configuration a sandbox holds, with object keys sorted and its lists
# in identifier order.
state_of() {
  curl --noproxy '*' --cacert "$ca" -fsS "$1/_sandbox/state" | jq -S "$by_id"
}

section() { printf '\n== %s\n' "$*"; }

section "Starting two HTTPS sandbox services on 127.0.0.1 (private authority: ${ca#"$root"/})"
start_sandbox source --config "$sample" --state-file "$out/source-state.json"
source_url=$URL source_port=$PORT
start_sandbox target --state-file "$out/target-state.json"
target_url=$URL target_port=$PORT
echo "source: $source_url (seeded from ${sample#"$root"/})"
echo "target: $target_url (empty)"

section "tarn-cli backup from the source"
backup="$out/backup.json"
"$tarn" backup --host 127.0.0.1 --port "$source_port" --tls --ca-cert "$ca" --user "$user" --verbose \
  --output "$backup" \
  || fail "tarn-cli backup ended with code $?"

section "tarn-cli restore into the target"
"$tarn" restore --host 127.0.0.1 --port "$target_port" --tls --ca-cert "$ca" --user "$user" --verbose \
  --input "$backup" \
  || fail "tarn-cli restore ended with code $?"

section "The backup document"
echo "file:        $backup ($(wc -c <"$backup") bytes, mode $(stat -c %a "$backup"))"
jq -r '
  "backup date: \(.backupDate)",
  "proxy:       \(.proxy // "none")",
  "destinations: \(.destinations // [] | length) (\(.destinations // [] | group_by(.type) | map("\(length) \(.[0].type)") | join(", ")))",
  "storages:    \(.storages // [] | length) (\(.storages // [] | map(.provider + (if .default then ", default" else "" end)) | join("; ")))",
  "tenants:     \(.tenants // [] | length) (\(.tenants // [] | map(.name) | join(", ")))",
  "commander:   \(if .defaultCommander then .defaultCommander.credentials.project_id else "none" end)"
' "$backup"

section "Comparing the two services"
# The check a user would run: tarn-cli's own diff of the document against
# the target, which matches entries by identifier (exit 0: no difference).
"$tarn" diff --host 127.0.0.1 --port "$target_port" --tls --ca-cert "$ca" --user "$user" --input "$backup" \
  || fail "tarn-cli diff of the backup against the target ended with code $? (0: no difference)"
echo "tarn-cli diff:  no difference between the backup and the target"
state_of "$source_url" >"$out/source.json" || fail "cannot read the source's state"
state_of "$target_url" >"$out/target.json" || fail "cannot read the target's state"
if ! diff -u "$out/source.json" "$out/target.json" >"$out/state.diff"; then
  cat "$out/state.diff" >&2
  fail "the target's configuration differs from the source's (see $out/state.diff)"
fi
echo "sandbox states: identical ($(jq '[.destinations, .storages, .tenants] | map(length) | add' "$out/source.json") entries, proxy and commander)"

# The target read back through tarn-cli gives the same document.
"$tarn" backup --host 127.0.0.1 --port "$target_port" --tls --ca-cert "$ca" --user "$user" \
  --output "$out/target-backup.json" \
  || fail "tarn-cli backup of the target ended with code $?"
if ! diff -u <(jq -S "del(.backupDate) | $by_id" "$backup") <(jq -S "del(.backupDate) | $by_id" "$out/target-backup.json") \
  >"$out/backup.diff"; then
  cat "$out/backup.diff" >&2
  fail "the target's backup differs from the source's (see $out/backup.diff)"
fi
echo "backups:        identical apart from the backup date (entries by identifier)"

stop_sandboxes
section "The two configurations match."
echo "Files of this run: $out"
