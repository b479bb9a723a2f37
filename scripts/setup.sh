#!/usr/bin/env bash
# Installs the Debian packages that one target of the Makefile needs, and
# no more: `setup.sh build` is enough to build and install the programs,
# `setup.sh demo` adds what the demo script calls, `setup.sh test` what the
# tests start, and so on. Several targets may be given; no target, or "all",
# installs everything. Only missing packages are installed, so a second run
# on a ready machine costs a single dpkg query.
set -euo pipefail

# The compiler, the build tools and the libraries of the programs (the
# sandbox and tarn-lab included), and help2man for the man pages.
build=(
  build-essential cmake ninja-build ccache pkg-config
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libssl-dev zlib1g-dev libhiredis-dev libcpp-httplib-dev libsodium-dev
  help2man media-types ca-certificates
)
# What the demo script runs besides the programs.
demo=(curl jq)
# What the tests start or read: Redis (with Sentinel, and redis-cli to
# build a cluster), the media tools,
# openssl for the TLS fixtures, man to render the installed pages, strace
# to see the folder synced after a backup's rename, zsh and fish to run
# their completion scripts.
test=(
  libgtest-dev libgmock-dev
  redis-server redis-sentinel redis-tools ffmpeg mediainfo openssl man-db
  groff-base
  curl jq strace zsh fish
)
# The fault soak is a Python program of the standard library only.
soak=(python3)
# GNU time gives the peak memory figures.
bench=(libbenchmark-dev hyperfine redis-server redis-tools curl jq python3 time gnuplot-nox)
fuzz=(clang clang-16 libclang-rt-16-dev redis-server)
# The Debian package: dpkg-shlibdeps for its Depends, systemd-analyze to
# check its units.
deb=(dpkg-dev systemd)
format=(clang-format)
lint=(clang-tidy-16)

targets=("$@")
((${#targets[@]} > 0)) || targets=(all)

packages=()
for t in "${targets[@]}"; do
  case "$t" in
    build | install) packages+=("${build[@]}") ;;
    demo) packages+=("${build[@]}" "${demo[@]}") ;;
    soak) packages+=("${build[@]}" "${soak[@]}") ;;
    test | tsan) packages+=("${build[@]}" "${test[@]}") ;;
    bench) packages+=("${build[@]}" "${bench[@]}") ;;
    fuzz) packages+=("${build[@]}" "${fuzz[@]}") ;;
    deb) packages+=("${build[@]}" "${deb[@]}") ;;
    format) packages+=("${format[@]}") ;;
    lint) packages+=("${build[@]}" "${lint[@]}") ;;
    all)
      packages+=("${build[@]}" "${demo[@]}" "${soak[@]}" "${test[@]}" "${bench[@]}" "${fuzz[@]}" "${deb[@]}" "${format[@]}" "${lint[@]}")
      ;;
    *)
      echo "setup.sh: unknown target \"$t\" (build, install, deb, demo, soak, test, tsan, bench, fuzz, format, lint, all)" >&2
      exit 1
      ;;
  esac
done

# The S3 tests start moto_server and use boto3 as the reference client:
# Python packages, not Debian ones, so they are checked, not installed.
for t in "${targets[@]}"; do
  case "$t" in
    test | all)
      if ! python3 -c 'import moto, moto.server, boto3' >/dev/null 2>&1; then
        echo "setup.sh: the S3 tests need python3 with moto (5.x, moto_server) and boto3:" \
          "python3 -m pip install 'moto[server]>=5' boto3" >&2
        exit 1
      fi
      ;;
  esac
done

missing=()
declare -A seen=()
for p in "${packages[@]}"; do
  [[ -n ${seen[$p]:-} ]] && continue
  seen[$p]=1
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
