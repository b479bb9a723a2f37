#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the
# benchmarks need. Only missing packages are installed, so a second run on a
# ready machine costs a single dpkg query.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libssl-dev zlib1g-dev libhiredis-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  redis-server ffmpeg mediainfo media-types curl jq ca-certificates
  clang-16 libclang-rt-16-dev
  libsodium-dev help2man man-db groff-base redis-sentinel openssl
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
