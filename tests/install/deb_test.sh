#!/usr/bin/env bash
# Builds the Debian package of the build given as $1 with scripts/make-deb.sh
# (the build's own binaries, no second build), then checks it as dpkg and
# systemd will see it: the files with their modes and owners, the control
# fields against the libraries the programs link, the conffile, the md5sums,
# the units (systemd-analyze, where present), and an install, removal and
# purge with dpkg into a scratch root.
set -euo pipefail

build=$1
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# No compression: the test reads the package, it does not ship it.
deb=$(DEB_COMPRESS=none "$source/scripts/make-deb.sh" "$build" "$work/out") || fail "make-deb.sh failed"
[[ -f $deb ]] || fail "make-deb.sh printed \"$deb\", which is no file"

# --- Files: each where Debian looks for it, owned by root, with its mode.
listing=$(dpkg-deb -c "$deb")
entry() { awk -v p="./$1" '$6 == p { print $1, $2 }' <<<"$listing"; }
while read -r mode path; do
  got=$(entry "$path")
  [[ -n $got ]] || fail "the package has no $path"
  [[ $got == "$mode root/root" ]] || fail "$path is \"$got\", not \"$mode root/root\""
done <<'EOF'
-rwxr-xr-x usr/bin/tarn-cli
-rwxr-xr-x usr/bin/tarn-lab
-rw-r--r-- usr/share/man/man1/tarn-cli.1.gz
-rw-r--r-- usr/share/man/man1/tarn-lab.1.gz
-rw-r--r-- usr/share/bash-completion/completions/tarn-cli
-rw-r--r-- usr/share/zsh/site-functions/_tarn-cli
-rw-r--r-- usr/share/fish/vendor_completions.d/tarn-cli.fish
-rw-r--r-- lib/systemd/system/tarn-cli-backup.service
-rw-r--r-- lib/systemd/system/tarn-cli-backup.timer
-rw------- etc/tarn-cli/backup.env
EOF
others=$(awk '$2 != "root/root"' <<<"$listing")
[[ -z $others ]] || fail "entries not owned by root: $others"
stray=$(awk '$6 !~ /^\.\/(usr\/.*|lib\/(systemd\/(system\/.*)?)?|etc\/(tarn-cli\/.*)?)?$/' <<<"$listing")
[[ -z $stray ]] || fail "files outside /usr, the unit folder and /etc/tarn-cli: $stray"
outside=$(awk '$1 !~ /^d/ && $6 ~ /^\.\/usr\/local\//' <<<"$listing")
[[ -z $outside ]] || fail "files under /usr/local: $outside"

# --- Control fields.
root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/DEBIAN"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tarn-cli ]] || fail "Package is \"$(field Package)\""
# The version is the one the packaged program reports.
version=$("$root/usr/bin/tarn-cli" --version) || fail "the packaged tarn-cli --version failed"
[[ $version == "tarn-cli version "* ]] || fail "the packaged tarn-cli --version says \"$version\""
[[ $(field Version) == "${version#tarn-cli version }" ]] || fail "Version $(field Version) is not the program's: $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is \"$(field Architecture)\""
[[ $deb == */tarn-cli_"$(field Version)"_"$(field Architecture)".deb ]] || fail "package file named $deb"
for f in Maintainer Description Installed-Size; do
  [[ -n $(field "$f") ]] || fail "no $f field"
done
# Each library the programs link is provided by a package Depends names.
depends=$(field Depends)
# The package holding a library; with /lib merged into /usr/lib, dpkg knows
# it under either name, as the link or as the file.
package_of() {
  local p
  for p in "$1" "$(readlink -f "$1")"; do
    for p in "$p" "${p#/usr}" "/usr$p"; do
      dpkg -S "$p" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
    done
  done
  return 1
}
names=" $(sed -E 's/ *\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for program in tarn-cli tarn-lab; do
  for soname in $(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldd "$root/usr/bin/$program" | awk -v l="$soname" '$1 == l { print $3 }')
    [[ -n $path ]] || fail "$program needs $soname, which is not found here"
    owner=$(package_of "$path") || fail "no installed package holds $path"
    [[ $names == *" $owner "* ]] || fail "$program needs $soname of $owner, which Depends ($depends) lacks"
  done
done

# --- Conffile, md5sums, maintainer scripts.
[[ $(cat "$work/DEBIAN/conffiles") == /etc/tarn-cli/backup.env ]] ||
  fail "conffiles: $(cat "$work/DEBIAN/conffiles")"
(cd "$root" && md5sum --quiet -c "$work/DEBIAN/md5sums") || fail "md5sums do not match the files"
listed=$(wc -l <"$work/DEBIAN/md5sums")
files=$(find "$root" -type f | wc -l)
((listed == files)) || fail "md5sums lists $listed files, the package has $files"
for script in postinst prerm postrm; do
  [[ -x $work/DEBIAN/$script ]] || fail "$script is not executable"
  sh -n "$work/DEBIAN/$script" || fail "$script is not valid sh"
done

# --- The settings file: every name it offers is one the program or the
# service reads, and the service's address and credentials are there.
env="$root/etc/tarn-cli/backup.env"
if grep -qvE '^(#.*)?$' "$env"; then
  fail "backup.env sets $(grep -vE '^(#.*)?$' "$env" | cut -d= -f1): the package's settings are all commented out"
fi
offered=$(sed -nE 's/^#([A-Za-z_][A-Za-z0-9_]*)=.*/\1/p' "$env" | sort -u)
known=$("$root/usr/bin/tarn-cli" __environment | sed -n 's/^\.B //p')
[[ -n $known ]] || fail "tarn-cli __environment lists no variable"
known+=$'\n'"TARN_BACKUP_LOCATION TARN_BACKUP_ARGS AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_REGION"
known+=" AWS_ENDPOINT_URL_S3 https_proxy no_proxy TARN_BACKUP_PASSPHRASE LOG_DESTINATION LOG_LEVEL"
for name in $offered; do
  grep -qw -- "$name" <<<"$known" || fail "backup.env offers $name, which nothing reads"
done
for name in RIMU_HOST RIMU_PORT RIMU_USER RIMU_PASSWORD RIMU_TLS RIMU_CA_CERT TARN_BACKUP_LOCATION TARN_BACKUP_ARGS \
  AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_REGION AWS_ENDPOINT_URL_S3; do
  grep -qx -- "$name" <<<"$offered" || fail "backup.env does not offer $name"
done

# --- The units, as systemd reads them, against the packaged files.
if ! command -v systemd-analyze >/dev/null || [[ ! -f /lib/systemd/system/sysinit.target ]]; then
  echo "SKIP: no systemd-analyze or no systemd units on this machine: the units are not verified" >&2
else
  # systemd-analyze --root looks for every unit (targets included) under
  # the root: lay the machine's units beside the packaged ones.
  for unit in /lib/systemd/system/*; do
    [[ -e $root/lib/systemd/system/${unit##*/} ]] || cp -a "$unit" "$root/lib/systemd/system/"
  done
  verify=$(systemd-analyze verify --man=no --root="$root" tarn-cli-backup.service tarn-cli-backup.timer 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify warns: $verify"
  # The hardening: what systemd rates "OK" (exposure 2.0 or less, of 10).
  security=$(systemd-analyze security --offline=yes --threshold=20 --no-pager --root="$root" \
    tarn-cli-backup.service 2>&1) || fail "systemd-analyze security: $(tail -1 <<<"$security")"
fi

# --- dpkg into a scratch root: install, edit the settings, reinstall (they
# are kept), remove (they stay), purge (they go, with the files the admin
# put beside them, which dpkg alone would leave; the backups stay). The
# maintainer scripts run outside a chroot, with DPKG_ROOT set.
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: not root: no install into a scratch root" >&2
else
  scratch="$work/scratch"
  mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
  : >"$scratch/var/lib/dpkg/status"
  run_dpkg() {
    dpkg --root="$scratch" --force-script-chrootless --force-depends "$@" >"$work/dpkg.log" 2>&1 ||
      fail "dpkg $*: $(cat "$work/dpkg.log")"
  }
  run_dpkg -i "$deb"
  [[ $(stat -c '%a %U' "$scratch/etc/tarn-cli/backup.env") == "600 root" ]] || fail "installed backup.env is not 0600 root"
  [[ $("$scratch/usr/bin/tarn-cli" --version) == "$version" ]] || fail "installed tarn-cli --version"
  echo 'RIMU_HOST=quillon.example.com' >>"$scratch/etc/tarn-cli/backup.env"
  run_dpkg -i "$deb"
  grep -qx 'RIMU_HOST=quillon.example.com' "$scratch/etc/tarn-cli/backup.env" || fail "reinstall lost the settings"
  mkdir -p "$scratch/etc/systemd/system/timers.target.wants" "$scratch/var/lib/tarn-cli/backups"
  ln -s /lib/systemd/system/tarn-cli-backup.timer "$scratch/etc/systemd/system/timers.target.wants/"
  touch "$scratch/var/lib/tarn-cli/backups/kept.json" "$scratch/etc/tarn-cli/client.key"
  run_dpkg -r tarn-cli
  [[ ! -e $scratch/usr/bin/tarn-cli ]] || fail "remove left /usr/bin/tarn-cli"
  grep -qx 'RIMU_HOST=quillon.example.com' "$scratch/etc/tarn-cli/backup.env" || fail "remove took the settings"
  run_dpkg -P tarn-cli
  [[ ! -e $scratch/etc/tarn-cli ]] || fail "purge left /etc/tarn-cli"
  [[ ! -L $scratch/etc/systemd/system/timers.target.wants/tarn-cli-backup.timer ]] || fail "purge left the timer enabled"
  [[ -f $scratch/var/lib/tarn-cli/backups/kept.json ]] || fail "purge removed the backups"
fi
echo "package $deb built and checked"
