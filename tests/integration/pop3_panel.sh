#!/usr/bin/env bash
# The POP3 row of the status panel, seen the way a person sees it: skylark
# runs in a terminal of a private tmux server against a private dovecot; the
# rows printed when the panel closes show the collector's last status, for
# a good session and for a refused password.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v tmux >/dev/null || { echo "tmux is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/pop3-panel-XXXXXX)
chmod 755 "$run"
# One tmux server per session, each on its own socket: a new session on
# the socket of a server that is still going away fails with "server
# exited unexpectedly".
sock=
tm() { tmux -S "$sock" -f /dev/null "$@"; }
# Each session's tmux server, and what runs in its window, by its pid.
tmux_pid=
cleanup() {
  sk_stop "$tmux_pid" tm kill-server
  dovecot_stop
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice alicepw
dovecot_start "$dv"
for i in 1 2; do
  printf 'Subject: panel %d\n\nbody %d\n' "$i" "$i" >"$dv/mail/alice/new/100000000$i.M$i.lab"
done
dovecot_own "$dv"

inst=$run/inst
pop3_install "$inst" "$build"
settings() { pop3_settings "$inst" 127.0.0.1 "$DOVECOT_PORT" alice "$1"; }

fail_details() {
  echo "--- panel"; tm capture-pane -p -t main:0 2>/dev/null || true
}

# session NAME [STATUS]: runs skylark with its panel until it ends by
# itself, with the exit status expected (0: everything collected).
session() {
  local name=$1 want=${2:-0}
  rm -f "$run/$name.rc"
  [ -z "$tmux_pid" ] || sk_stop "$tmux_pid" tm kill-server
  sock=$run/tmux.$name.sock
  tm new-session -d -s main -x 100 -y 24 \
    "cd '$inst' && ./skylark net 2>'$run/$name.err'; echo \$? >'$run/$name.rc'; sleep 600"
  tmux_pid=$(tm display-message -p '#{pid}')
  sk_track "$tmux_pid"
  for _ in $(seq 300); do
    [ -s "$run/$name.rc" ] && break
    sleep 0.1
  done
  [ -s "$run/$name.rc" ] || fail "$name: the session did not end"
  [ "$(cat "$run/$name.rc")" = "$want" ] || fail "$name: exit status $(cat "$run/$name.rc"): $(cat "$run/$name.err")"
  tm capture-pane -p -t main:0 >"$run/$name.screen"
}

settings alicepw
session good
grep -Eq 'POP3: 2 messages collected +[0-9]+cps' "$run/good.screen" || fail "good session: POP3 row: $(grep POP3 "$run/good.screen")"

settings wrongpw
session refused 2
grep -Eq 'POP3: -ERR \[AUTH\] Authentication failed\. +[0-9]+cps' "$run/refused.screen" ||
  fail "refused password: POP3 row: $(grep POP3 "$run/refused.screen")"
tr -d '\r' <"$inst/net/net.log" | grep -q '^ERR Bad password for user alice (pop3clnt #' || fail "bad password not logged"
echo "pop3 panel rows: ok"
