#!/usr/bin/env bash
# Builds the Debian package of a build tree: what `make install` installs
# (under /usr, binaries stripped), the systemd service and timer of the
# scheduled backup, its settings file and the maintainer scripts from
# packaging/. The staging folder is filled by the build's own install rules,
# so the package holds exactly what `make install` puts in place.
#
# Usage: scripts/make-deb.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  a configured and built tree (default build/release; `make deb`)
#   OUT_DIR    where the .deb goes (default build/deb)
# Environment:
#   DEB_COMPRESS    compression of the package (default xz; none, gzip, zstd)
#   DEB_MAINTAINER  the Maintainer field ("Name <address>")
# Prints the path of the package. Needs dpkg-deb and dpkg-shlibdeps
# (dpkg-dev); scripts/setup.sh deb installs them.
set -euo pipefail
# Files and folders of the package get 0644 and 0755 whatever the caller's umask.
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build/release}
out=${2:-build/deb}
[[ $build = /* ]] || build="$root/$build"
[[ $out = /* ]] || out="$root/$out"
packaging="$root/packaging"

fail() {
  echo "make-deb: $*" >&2
  exit 1
}

program="$build/src/cmd/tarn-cli"
[[ -x $program ]] || fail "$program is missing; run 'make build' first"
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run 'scripts/setup.sh deb'"
done

# The package's version is the one the program reports (with the build's
# stamp and commit when it was built with them).
version=$("$program" --version) || fail "$program --version failed"
version=${version#tarn-cli version }
[[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || fail "\"$version\" is not a package version"
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
mkdir -p "$stage"

# The programs, man pages and completions, as `make install` puts them.
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null
for f in usr/bin/tarn-cli usr/bin/tarn-lab usr/share/man/man1/tarn-cli.1; do
  [[ -f $stage/$f ]] || fail "the install rules of $build put no $f in place"
done
# Debian keeps its man pages compressed.
find "$stage/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +

# The scheduled backup: units, and the settings that hold the password.
install -d -m 0755 "$stage/lib/systemd/system" "$stage/etc/tarn-cli"
install -m 0644 "$packaging/systemd/tarn-cli-backup.service" "$packaging/systemd/tarn-cli-backup.timer" \
  "$stage/lib/systemd/system/"
install -m 0600 "$packaging/backup.env" "$stage/etc/tarn-cli/backup.env"

# The control files. Depends comes from the libraries the programs link,
# as dpkg-shlibdeps finds them on this machine (it wants a debian/control,
# even an empty one, in the folder it runs in).
install -d -m 0755 "$stage/DEBIAN"
mkdir -p "$work/shlibs/debian"
: >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/tarn-cli" "$stage/usr/bin/tarn-lab" 2>"$work/shlibdeps.err") ||
  fail "dpkg-shlibdeps failed: $(cat "$work/shlibdeps.err")"
depends=${depends#shlibs:Depends=}
[[ -n $depends ]] || fail "dpkg-shlibdeps found no dependencies"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@MAINTAINER@|${DEB_MAINTAINER:-tarn-cli maintainers <maintainers@tarn-cli.invalid>}|" \
  "$packaging/debian/control.in" >"$stage/DEBIAN/control"
install -m 0644 "$packaging/debian/conffiles" "$stage/DEBIAN/conffiles"
install -m 0755 "$packaging/debian/postinst" "$packaging/debian/prerm" "$packaging/debian/postrm" "$stage/DEBIAN/"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/tarn-cli_${version}_${arch}.deb"
# Every file belongs to root, whoever builds.
dpkg-deb --root-owner-group "-Z${DEB_COMPRESS:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
