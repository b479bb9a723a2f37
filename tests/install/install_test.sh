#!/usr/bin/env bash
# Installs the build given as $1 under a temporary DESTDIR with the default
# prefix, then checks the files and uses them as a user would.
set -euo pipefail

build=$1
dest=$(mktemp -d "${TMPDIR:-/tmp}/tarn-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null
root=$dest/usr/local

for f in bin/tarn-cli bin/tarn-lab \
  share/bash-completion/completions/tarn-cli \
  share/zsh/site-functions/_tarn-cli \
  share/fish/vendor_completions.d/tarn-cli.fish \
  share/man/man1/tarn-cli.1 share/man/man1/tarn-lab.1; do
  [[ -f $root/$f ]] || fail "$f is not installed"
done
[[ -x $root/bin/tarn-cli && -x $root/bin/tarn-lab ]] || fail "the programs are not executable"
outside=$(find "$dest" -type f ! -path "$root/*")
[[ -z $outside ]] || fail "installed outside the prefix: $outside"

# The installed program runs.
[[ $("$root/bin/tarn-cli" --version) == "tarn-cli version 1.0.16" ]] || fail "tarn-cli --version"

# The installed bash completion asks the installed program.
got=$(PATH="$root/bin:$PATH" bash -c '
  source "$1"
  COMP_WORDS=(tarn-cli res); COMP_CWORD=1; _tarn_cli; echo "${COMPREPLY[*]}"
  COMP_WORDS=(tarn-cli backup --ou); COMP_CWORD=2; _tarn_cli; echo "${COMPREPLY[*]}"
  COMP_WORDS=(tarn-cli restore --parts tenants,st); COMP_CWORD=3; _tarn_cli; echo "${COMPREPLY[*]}"
' _ "$root/share/bash-completion/completions/tarn-cli")
[[ $got == $'restore\n--output\ntenants,storages' ]] || fail "bash completion gave: $got"
grep -q '^#compdef tarn-cli' "$root/share/zsh/site-functions/_tarn-cli" || fail "zsh script"
grep -q '^complete -c tarn-cli' "$root/share/fish/vendor_completions.d/tarn-cli.fish" || fail "fish script"

# man renders each page, without warnings, with what the help says.
for page in tarn-cli tarn-lab; do
  text=$(MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -l "$root/share/man/man1/$page.1" 2>"$dest/warnings") ||
    fail "man -l $page.1"
  [[ ! -s $dest/warnings ]] || fail "man warns on $page.1: $(cat "$dest/warnings")"
  grep -q '^NAME' <<<"$text" || fail "$page.1 has no NAME section"
done
text=$(MANWIDTH=100 man -l "$root/share/man/man1/tarn-cli.1")
for want in "tarn-cli - back up and restore the configuration of a Quillon service" \
  "tarn-cli backup" "tarn-cli restore" "tarn-cli restore -u admin -w pa55wd -i config.json" \
  "--output string" "RIMU_PORT" "NO_PROXY"; do
  grep -qF -- "$want" <<<"$text" || fail "tarn-cli.1 lacks \"$want\""
done

# The sections a reader looks for, in this order, each with what it must say.
sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' '|')
[[ $sections == *"COMMANDS|EXIT STATUS|ENVIRONMENT|FILES|"* ]] || fail "tarn-cli.1 sections: $sections"
section() { sed -n "/^$1\$/,/^[A-Z][A-Z ]*\$/p" <<<"$text"; }
exits=$(section "EXIT STATUS")
for want in 0 1 2 3 "130, 143" "partial backup" "differences found" "cannot be used together"; do
  grep -qF -- "$want" <<<"$exits" || fail "EXIT STATUS lacks \"$want\""
done
# Every variable of a setting, as the program declares them, and the others
# the program reads.
environment=$(section ENVIRONMENT)
variables=$("$root/bin/tarn-cli" __environment | sed -n 's/^\.B //p')
[[ $(wc -l <<<"$variables") -ge 10 ]] || fail "tarn-cli __environment lists: $variables"
for want in $variables TARN_BACKUP_PASSPHRASE DEBUG VERBOSE LOG_DESTINATION LOG_LEVEL LOG_SOURCEINFO \
  LOG_FLUSHFREQUENCY LOG_CONVERTER https_proxy no_proxy SSL_CERT_FILE SSL_CERT_DIR XDG_CONFIG_HOME HOME \
  XDG_STATE_HOME; do
  grep -qw -- "$want" <<<"$environment" || fail "ENVIRONMENT lacks $want"
done
files=$(section FILES)
for want in '$XDG_STATE_HOME/tarn-cli/snapshots/' '~/.local/state/tarn-cli/snapshots/' tarn-cli.log .rimu-cli .env; do
  grep -qF -- "$want" <<<"$files" || fail "FILES lacks $want"
done
# Indented blocks of the help keep their lines: the example file, the usage.
for want in '^ +host: myhost$' '^ +port: 8080$' '^ +debug: true$' '^ +tarn-cli \[command\]$'; do
  grep -qE -- "$want" <<<"$text" || fail "tarn-cli.1 runs the lines of a block together: no /$want/"
done
echo "installed and checked under $dest"
