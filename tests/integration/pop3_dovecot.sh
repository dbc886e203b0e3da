#!/usr/bin/env bash
# POP3 collection by whole skylark sessions against a private dovecot on
# loopback: scratchpads compared byte for byte with what is computed from
# the generated maildirs, the to-do list records (user, type 8), the
# remembered-message file, the event log and the socket log. One case, a
# server that drops the connection inside a message, is played by a small
# scripted server instead, since dovecot will not do that.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/pop3-dovecot-XXXXXX)
chmod 755 "$run"
peer_pid=
cleanup() {
  dovecot_stop
  sk_stop "$peer_pid"
}
sk_on_exit cleanup "$run"
[ -n "${POP3_KEEP:-}" ] && sk_on_exit cleanup
sk_xdg "$run"

fail_details() {
  echo "--- dovecot log"; tail -20 "$dv/dovecot.log" 2>/dev/null || true
}

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice 'alice secret'
dovecot_add_user "$dv" bob bobpw
dovecot_start "$dv"

inst=$run/inst
gen=$run/gen
pop3_install "$inst" "$build"
mkdir -p "$gen"

# settings PORT [extra lines] [server]
settings() {
  local port=$1 extra=${2:-} server=${3:-127.0.0.1}
  pop3_settings "$inst" "$server" "$port" alice "alice secret" "Socket Logging=POP3
Socket Log File=$inst/socket.log
Socket Timeout=20
$extra"
  printf '' >"$inst/bob.usr"
  printf '[service net]\r\nPop Account=bob\r\nPop Password=bobpw\r\n' >"$inst/bob.ini"
}

# One session; the to-do list and the spool start empty.
# session [STATUS]: the exit status expected (0: every account collected).
SK_SESSION_TIMEOUT=60
before_session() {
  rm -f "$inst/import.dat" "$inst"/spool/*
  dovecot_own "$dv"
}

# put USER NAME: message text from stdin into the maildir, a copy kept.
put() {
  local user=$1 name=$2
  mkdir -p "$gen/$user"
  cat >"$gen/$user/$name"
  cp "$gen/$user/$name" "$dv/mail/$user/new/$name"
}

records() { perl "$here/todo.pl" "$inst/import.dat"; }
log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
mail_left() { find "$dv/mail/$1/new" "$dv/mail/$1/cur" -type f | wc -l; }

# check_pad RECORD_LINE USER FIRST_MEMO FILE...: the record is for USER,
# type 8, and its scratchpad holds exactly these messages.
check_pad() {
  local rec=$1 user=$2 first=$3
  shift 3
  local path r_src r_user r_type
  IFS=$'\t' read -r path r_src r_user r_type <<<"$rec"
  [ "$r_src" = NET ] && [ "$r_user" = "$user" ] && [ "$r_type" = 8 ] || fail "record: $rec"
  case "$path" in "$inst"/spool/pop3[0-9][0-9][0-9][0-9].dat) ;; *) fail "scratchpad path $path" ;; esac
  [ "$(stat -c %a "$path")" = 600 ] || fail "$path is not owner-only"
  perl "$here/expect.pl" "$first" "$@" >"$run/want.dat"
  cmp "$run/want.dat" "$path" || {
    diff <(od -c "$run/want.dat") <(od -c "$path") | head -20
    fail "scratchpad $path differs"
  }
}

# The first session finds the server by name (localhost is in /etc/hosts).
settings "$DOVECOT_PORT" "" localhost

echo "== empty mailboxes"
session
log_has '^Connecting to localhost, account alice (pop3clnt #' || fail "connect by name"
[ -z "$(records)" ] || fail "records for empty mailboxes: $(records)"
[ "$(tr -d '\r' <"$inst/net/net.log" | grep -c '^No messages waiting (pop3clnt #')" = 2 ] || fail "two 'No messages waiting' lines"
[ -z "$(ls "$inst/spool")" ] || fail "scratchpads for empty mailboxes: $(ls "$inst/spool")"
grep -Eq 'PASS \*{8}\.' "$inst/socket.log" || fail "PASS not masked in the socket log"
! grep -q 'secret' "$inst/socket.log" || fail "password in the socket log"

a252=$(printf 'a%.0s' $(seq 252))
b300=$(printf 'b%.0s' $(seq 300))
c253=$(printf 'c%.0s' $(seq 253))
# dovecot lists PIPELINING: the same mailboxes give the same scratchpads
# with commands sent ahead of their replies and one at a time.
for pipelining in YES NO; do
settings "$DOVECOT_PORT" "Pop3 Pipelining=$pipelining"
echo "== dots, long lines, 8-bit bytes, CR inside lines; two accounts (pipelining $pipelining)"
rm -rf "$gen/alice" "$gen/bob"
printf 'Subject: dots\n\n.leading dot\n..two dots\n.\nend\n' | put alice 1000000001.M1.lab
printf 'Subject: long\n\n%s\n%s\n%s.\n%s\nshort\n' "$a252" "$b300" "$c253" "$b300$b300" | put alice 1000000002.M2.lab
printf 'Subject: 8bit\n\ncaf\351 \377\200\nlone\rcr inside\r\nno final line end' | put alice 1000000003.M3.lab
printf 'Subject: for bob\n\nhello bob\n' | put bob 1000000004.M4.lab
printf 'Subject: empty body\n\n' | put bob 1000000005.M5.lab
session
mapfile -t recs < <(records)
[ ${#recs[@]} = 2 ] || fail "expected two records, got: ${recs[*]:-none}"
check_pad "${recs[0]}" alice 1 "$gen"/alice/1000000001.M1.lab "$gen"/alice/1000000002.M2.lab "$gen"/alice/1000000003.M3.lab
check_pad "${recs[1]}" bob 4 "$gen"/bob/1000000004.M4.lab "$gen"/bob/1000000005.M5.lab
[ "$(mail_left alice)" = 0 ] && [ "$(mail_left bob)" = 0 ] || fail "mail left on the server after Delete Mail"
log_has '^3 messages collected (pop3clnt #' || fail "3 messages collected"
log_has '^2 messages collected (pop3clnt #' || fail "2 messages collected"
log_has "^Queued ${recs[0]%%$'\t'*} for import, user alice" || fail "queued line for alice"
[ ! -e "$inst/net/alice.pml" ] || fail "a .pml file while deleting mail"
if [ "$pipelining" = YES ]; then
  grep -q 'CAPA' "$inst/socket.log" || fail "no CAPA with pipelining on"
else
  ! grep -q 'CAPA' "$inst/socket.log" || fail "CAPA sent with pipelining off"
fi
done

echo "== leave on server across runs: nothing fetched twice"
rm -rf "$gen/alice"
dovecot_clear_maildir "$dv" alice
printf 'Subject: keep 1\n\none\n' | put alice 1000000011.M11.lab
printf 'Subject: keep 2\n\ntwo\n' | put alice 1000000012.M12.lab
settings "$DOVECOT_PORT" "Delete Mail=NO"
session
mapfile -t recs < <(records)
[ ${#recs[@]} = 1 ] || fail "first visit: ${recs[*]:-none}"
check_pad "${recs[0]}" alice 1 "$gen"/alice/1000000011.M11.lab "$gen"/alice/1000000012.M12.lab
[ "$(mail_left alice)" = 2 ] || fail "messages deleted although Delete Mail is NO"
perl "$here/pml.pl" dump "$inst/net/alice.pml" >"$run/pml.txt"
[ "$(wc -l <"$run/pml.txt")" = 2 ] || fail "pml: $(cat "$run/pml.txt")"
grep -Eqv '^[0-9]+	[12] [0-9a-f]{16}\\r\\n$' "$run/pml.txt" && fail "pml keys: $(cat "$run/pml.txt")"
session
[ -z "$(records)" ] || fail "fetched again: $(records)"
printf 'Subject: keep 3\n\nthree\n' | put alice 1000000013.M13.lab
session
mapfile -t recs < <(records)
[ ${#recs[@]} = 1 ] || fail "third visit: ${recs[*]:-none}"
check_pad "${recs[0]}" alice 1 "$gen"/alice/1000000013.M13.lab
[ "$(perl "$here/pml.pl" dump "$inst/net/alice.pml" | wc -l)" = 3 ] || fail "pml after the third visit"

echo "== Delete Old Mail: first-seen times made old"
settings "$DOVECOT_PORT" $'Delete Mail=NO\nDelete Old Mail=3'
session
[ "$(mail_left alice)" = 3 ] || fail "young mail deleted"
perl "$here/pml.pl" age "$inst/net/alice.pml" $((3 * 86400 + 60))
session
[ -z "$(records)" ] || fail "old mail fetched again: $(records)"
[ "$(mail_left alice)" = 0 ] || fail "old mail not deleted: $(mail_left alice) left"
dovecot_stop

echo "== server drops the connection inside the second message"
perl "$here/droppeer.pl" "$run/peer.port" >"$run/peer.out" 2>&1 &
peer_pid=$!
sk_track "$peer_pid"
for _ in $(seq 50); do [ -s "$run/peer.port" ] && break; sleep 0.1; done
[ -s "$run/peer.port" ] || fail "scripted server did not start"
# The scripted server knows no CAPA.
settings "$(cat "$run/peer.port")" "Pop3 Pipelining=NO"
printf '' >"$inst/bob.ini"
# An account cut off: the run says an action failed.
session 2
wait "$peer_pid" || fail "scripted server: $(cat "$run/peer.out")"
peer_pid=
mapfile -t recs < <(records)
[ ${#recs[@]} = 1 ] || fail "records: ${recs[*]:-none}"
printf 'Subject: whole\n\ncomplete\n' >"$run/whole.txt"
check_pad "${recs[0]}" alice 1 "$run/whole.txt"
log_has '^ERR Message 2 incomplete, left out of ' || fail "no line about the cut-off message"
echo "pop3 against dovecot: ok"
