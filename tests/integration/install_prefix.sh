#!/usr/bin/env bash
# cmake --install into a scratch prefix: the three programs in bin/, the
# add-on library in lib/skylark/, the manual pages in share/man/, each
# rendered by man without a warning. Then the installed tree runs a session
# with no settings beside it: skylark finds its settings under
# $XDG_CONFIG_HOME/skylark/ and its library in lib/skylark/, and the
# library finds the same settings, so the event log it queues lands in the
# to-do list of the configured message directory.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"

command -v man >/dev/null || { echo "man is not installed"; exit 77; }
for f in skylark ingest32 skylark-sendmail libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark, ingest32, skylark-sendmail and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/install-prefix-XXXXXX)
sk_on_exit '' "$run"
sk_xdg "$run"

SK_EVENT_LOG=

p=$run/prefix
cmake --install "$build" --prefix "$p" >"$run/install.log" 2>&1 || { cat "$run/install.log"; fail "cmake --install"; }
for f in bin/skylark bin/skylark-sendmail bin/ingest32; do
  [ -x "$p/$f" ] || fail "$f not installed"
done
[ -f "$p/lib/skylark/libsidecar32.so" ] || fail "lib/skylark/libsidecar32.so not installed"
[ ! -e "$p/bin/libsidecar32.so" ] || fail "the library is among the programs"
for page in man1/skylark.1 man1/skylark-sendmail.1 man1/ingest32.1 man5/skylark.ini.5; do
  [ -f "$p/share/man/$page" ] || fail "$page not installed"
  warnings=$(MANWIDTH=80 man --warnings -l "$p/share/man/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
grep -q "EXIT STATUS" <<<"$(MANWIDTH=80 man -l "$p/share/man/man1/skylark.1" 2>/dev/null)" || fail "skylark(1) has no EXIT STATUS"
grep -q 'XDG_CONFIG_HOME/skylark/HOLLIBAR.INI' <<<"$("$p/bin/skylark" --help)" || fail "--help does not name the settings file"
grep -q '^skylark ' <<<"$("$p/bin/skylark" --version)" || fail "--version"

# A session of the installed tree, settings in the user's folder only.
export XDG_CONFIG_HOME=$run/config
msg=$run/messages
mkdir -p "$XDG_CONFIG_HOME/skylark" "$msg/net"
cat >"$XDG_CONFIG_HOME/skylark/HOLLIBAR.INI" <<INI
[Main]
Message Path=$msg/
Stop Import=YES
[service net]
Auto Terminate Time=0
Import Logs=YES
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Enabled=NO
INI
set +e
(cd "$run" && "$p/bin/skylark" net /sched </dev/null >"$run/out" 2>&1)
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$run/out"; fail "installed session exited $status"; }
[ -s "$msg/net/net.log" ] || fail "no event log in the configured message path"
[ -s "$msg/import.dat" ] || fail "the library did not queue into the configured message path"
grep -q "$msg/net/net" <<<"$(strings "$msg/import.dat")" || fail "import.dat does not list the event log"

# With a settings file beside the program, that one is used, as before.
cp "$XDG_CONFIG_HOME/skylark/HOLLIBAR.INI" "$p/bin/HOLLIBAR.INI"
sed -i "s|^Message Path=.*|Message Path=$run/beside/|" "$p/bin/HOLLIBAR.INI"
mkdir -p "$run/beside/net"
(cd "$run" && "$p/bin/skylark" net /sched </dev/null >"$run/out" 2>&1) || true
[ -s "$run/beside/net/net.log" ] || fail "the settings file beside the program was not used"
echo "install into a prefix: ok"
