#!/usr/bin/env bash
# The SMTP receiver in a whole skylark session, driven by swaks for the
# conversations swaks can hold (EHLO refused and HELO instead, several
# recipients, a refused one, an empty sender, quitting after RCPT, a drop in
# DATA, a message over the size limit) and by a small raw sender for what
# swaks never sends (HELP, VRFY and the other commands of the table, an
# empty line, commands in lower case, all of it pipelined in one write, a
# drop in the middle of the data). At the end the scratchpads queued for
# import are compared byte for byte with what was sent, and nothing else is
# left in the spool. Then a port in use and a port below 1024 without the
# right to bind it: logged, and the session runs without the receiver; and
# a client that says nothing cannot keep the session open.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/smtprx-swaks-XXXXXX)
chmod 755 "$run"
holder_pid=
silent_pid=
cleanup() {
  rx_stop
  sk_stop "$holder_pid"
  sk_stop "$silent_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

inst=$run/inst

pop3_install "$inst" "$build"
port=$(free_port)
# The session stays until the test ends it with a termination signal, which
# closes it the normal way, however slowly the senders start.
rx_settings "$inst" "$port" "Smtp Rx Max Message Size=64
Auto Terminate Time=600"
rx_user "$inst" alice alice@lab.test
rx_user "$inst" Bob Bob@Lab.Test

m=$run/msg
mkdir -p "$m"
# swaks ends the data with CR LF "." CR LF whatever the file's end, so the
# files end without a line end: what swaks sends is then exactly the file.
l300=$(printf 'x%.0s' $(seq 300))
l2000=$(printf 'y%.0s' $(seq 2000))
printf 'From: ann@far.test\nTo: alice@lab.test\nSubject: one\n\n.leading dot\n..two dots\n.\n%s\n%s\ncaf\351 \377\200\n\nend' \
  "$l300" "$l2000" >"$m/1"
printf 'From: ann@far.test\nTo: alice@lab.test, Bob@Lab.Test, carol@lab.test\nSubject: two\n\nto three' >"$m/2"
printf 'From: ann@far.test\nTo: bob@lab.test\nSubject: three\n\npipelining asked for' >"$m/3"
# Sent raw below, stuffed by hand.
printf 'Subject: four\n\n.pipelined, and stuffed by its sender\n' >"$m/4"
perl -e 'print "Subject: big\n\n", ("z" x 99 . "\n") x 1000, "end"' >"$m/big"

sw() { swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --timeout 20 "$@" 2>&1; }

rx_start "$inst"

echo "== swaks: EHLO refused, HELO; a message with dots, long lines and 8-bit bytes"
out=$(sw --to alice@lab.test --data "@$m/1") || fail "swaks 1: $out"
grep -q '^<\*\* 500 Syntax error, unrecognised command' <<<"$out" || fail "EHLO not refused: $out"
grep -q '^<-  250 Welcome far.test' <<<"$out" || fail "HELO: $out"
grep -q '^<-  220 .* SMTP server ready at [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9] [0-9:]\{8\}' <<<"$out" ||
  fail "ready line: $out"

echo "== swaks: three recipients, one of them nobody in particular"
out=$(sw --to alice@lab.test,Bob@lab.test,carol@lab.test --data "@$m/2") || fail "swaks 2: $out"
[ "$(grep -c '^<-  250 OK' <<<"$out")" = 5 ] || fail "replies to MAIL, three RCPT and the data: $out"

echo "== swaks: refused recipients"
out=$(sw --to dave@other.test --data "@$m/2") && fail "a recipient elsewhere was taken: $out"
grep -q '^<\*\* 551 User not local, please try <dave@other.test>' <<<"$out" || fail "551: $out"
out=$(sw --to alice@LAB.test --data "@$m/2") && fail "the domain in other capitals was taken: $out"
grep -q '^<\*\* 551 User not local, please try <alice@LAB.test>' <<<"$out" || fail "551 capitals: $out"

echo "== swaks: empty sender opens no transaction"
out=$(sw --from '<>' --to alice@lab.test --data "@$m/2") && fail "RCPT after MAIL FROM:<> was taken: $out"
grep -q '^ -> MAIL FROM:<>' <<<"$out" && grep -q '^<\*\* 503 Bad sequence of commands' <<<"$out" || fail "503: $out"

echo "== swaks: quit after RCPT, drop after DATA"
out=$(sw --to alice@lab.test --quit-after RCPT) || fail "quit-after: $out"
grep -q '^<-  221 Goodbye far.test' <<<"$out" || fail "221: $out"
out=$(sw --to alice@lab.test --drop-after DATA) || true
grep -q '^<-  354 Start mail input, end with <CR><LF>.<CR><LF>' <<<"$out" || fail "354: $out"

echo "== swaks: pipelining asked for"
out=$(sw --pipeline --to bob@lab.test --data "@$m/3") || fail "swaks --pipeline: $out"
grep -q '^<-  250 OK' <<<"$out" || fail "pipeline: $out"

echo "== swaks: over the size limit"
out=$(sw --to alice@lab.test --data "@$m/big") && fail "a message over the limit was taken: $out"
grep -q '^<\*\* 552 Requested mail action aborted: exceeded storage allocation' <<<"$out" || fail "552: $out"

echo "== raw: every command of the table, pipelined in one write"
printf 'help\r\nNOOP\r\nRSET\r\nVRFY alice\r\nEXPN staff\r\nTURN\r\nSEND FROM:<a@far.test>\r\nSOML FROM:<a@far.test>\r\nSAML FROM:<a@far.test>\r\nABC\r\n\r\nMAIL FROM:<a@far.test>\r\nRCPT TO:<alice@lab.test>\r\nDATA\r\nhelo pipe.test\r\nHELO again.test\r\nHELO\r\nMail From: <a@far.test>\r\nMAIL FROM:<b@far.test>\r\nRCPT TO:alice@lab.test\r\nRCPT TO:<alice@lab.test\r\nrcpt to:<alice@lab.test>\r\nDATA\r\nSubject: four\r\n\r\n..pipelined, and stuffed by its sender\r\n.\r\nquit\r\n' |
  perl "$here/rawsmtp.pl" "$port" >"$run/raw.out" || fail "raw sender"
sed -n 2p "$run/raw.out" | grep -q '^220 .* SMTP server ready at ' || fail "ready line: $(cat "$run/raw.out")"
sed 2d "$run/raw.out" >"$run/raw.got"
cat >"$run/raw.want" <<'WANT'
220-QN SMTP service by Hollibar Research Ltd
214-Commands accepted
214-
214-HELO  RCPT TO:  MAIL FROM:  NOOP  DATA
214-HELP  RSET      QUIT
214-
214-Commands unsupported
214-
214-VRFY  SEND FROM:  SOML FROM:  EXPN
214-TURN  SAML FROM:
214 
250 OK
250 OK
502 Command not implemented
502 Command not implemented
502 Command not implemented
502 Command not implemented
502 Command not implemented
502 Command not implemented
500 Syntax error, unrecognised command
503 Bad sequence of commands
503 Bad sequence of commands
503 Bad sequence of commands
250 Welcome pipe.test
503 Bad sequence of commands
503 Bad sequence of commands
250 OK
503 Bad sequence of commands
501 Syntax error, missing '<'
501 Syntax error, missing '>'
250 OK
354 Start mail input, end with <CR><LF>.<CR><LF>
250 OK
221 Goodbye pipe.test
WANT
diff "$run/raw.want" "$run/raw.got" || fail "pipelined replies differ"

echo "== raw: dropped in the middle of the data"
{ printf 'HELO cut.test\r\nMAIL FROM:<a@far.test>\r\nRCPT TO:<bob@lab.test>\r\nDATA\r\nSubject: cut\r\n\r\n'
  perl -e 'print "w" x 70, "\r\n" for 1 .. 4000'; } | perl "$here/rawsmtp.pl" "$port" 6 >"$run/cut.out" ||
  fail "raw sender (cut)"
tail -1 "$run/cut.out" | grep -q '^354 ' || fail "cut: $(cat "$run/cut.out")"

kill -TERM "$RX_PID"
status=0
rx_wait 60 || status=$?
[ "$status" = 3 ] || fail "skylark ended with status $status"

echo "== scratchpads"
[ "$(rx_records "$inst" | wc -l)" = 3 ] || fail "records: $(rx_records "$inst")"
rx_records "$inst" | awk -F '\t' '$2 != "NET" || $4 != 8 { exit 1 }' || fail "records: $(rx_records "$inst")"
check_pad() {
  local user=$1 pad
  shift
  pad=$(rx_pad "$inst" "$user")
  [ -n "$pad" ] || fail "no scratchpad for $user: $(rx_records "$inst")"
  [ "$(stat -c %a "$pad")" = 600 ] || fail "$pad is not owner-only"
  perl "$here/pad.pl" expect "$@" >"$run/want.dat"
  cmp "$run/want.dat" "$pad" || {
    diff <(od -c "$run/want.dat") <(od -c "$pad") | head -20
    fail "scratchpad of $user differs"
  }
}
# Memo numbers are the order in which the messages were accepted.
check_pad alice "1:$m/1" "2:$m/2" "4:$m/4"
check_pad bob "2:$m/2" "3:$m/3"
check_pad postmaster "2:$m/2"
# The messages' own files went once filed; dropped and refused ones left none.
[ "$(find "$inst/spool" -type f | wc -l)" = 3 ] || fail "spool: $(ls "$inst/spool")"

log=$(rx_log "$inst")
[ "$(grep -c '^Message accepted (smtpsrvr #' <<<"$log")" = 4 ] || fail "Message accepted lines"
grep -q '^Message larger than 64 KB refused (smtpsrvr #' <<<"$log" || fail "size limit line"
grep -q '^Rejected RCPT TO: <dave@other.test> (smtpsrvr #' <<<"$log" || fail "rejected line"
grep -q '^Unknown command EHLO far.test (smtpsrvr #' <<<"$log" || fail "EHLO line"
grep -q '^Help requested (smtpsrvr #' <<<"$log" || fail "help line"
grep -q '^Unimplemented command SAML FROM:<a@far.test> (smtpsrvr #' <<<"$log" || fail "unimplemented line"
! grep -q '^ERR' <<<"$log" || fail "errors logged: $(grep '^ERR' <<<"$log")"

echo "== a silent client is closed by the socket time-out"
rx_settings "$inst" "$port" "Auto Terminate Time=1
Socket Timeout=2"
rx_start "$inst"
perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) or die;
  sleep 60;' "$port" &
silent_pid=$!
sk_track "$silent_pid"
started=$(date +%s)
rx_wait 30 || fail "a silent client kept the session open"
[ $(($(date +%s) - started)) -le 10 ] || fail "the session took $(($(date +%s) - started)) s to end"
rx_log "$inst" | grep -q '^ERR Error during receive.WS_ERR(10060), Operation timed out (smtpsrvr #' ||
  fail "no time-out line"
sk_stop "$silent_pid"
silent_pid=

echo "== a port in use"
holder_port=$(free_port)
perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "0.0.0.0", LocalPort => $ARGV[0], ReuseAddr => 1) or die;
  sleep 120;' "$holder_port" &
holder_pid=$!
sk_track "$holder_pid"
for _ in $(seq 50); do rx_listening "$holder_port" && break; sleep 0.1; done
rx_settings "$inst" "$holder_port" "Auto Terminate Time=1"
rm -f "$inst/net/net.log"
timeout 60 "$inst/skylark" net /sched </dev/null >"$run/inuse.out" 2>&1 || fail "skylark with the port in use: $(cat "$run/inuse.out")"
log=$(rx_log "$inst")
grep -q "^ERR Bind request failed.WS_ERR(10048), The address is already in use (smtpacpt #" <<<"$log" || fail "in use: bind line"
grep -q "^ERR Port $holder_port can't be bound: no smtp reception this run (smtpacpt #" <<<"$log" || fail "in use: port line"
grep -q '^Connect completed at' <<<"$log" || fail "the run did not go on"
sk_stop "$holder_pid"
holder_pid=

echo "== a port below 1024 without the right to bind it"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  low=$run/low
  pop3_install "$low" "$build"
  rx_settings "$low" 25 "Auto Terminate Time=1"
  mkdir -m 700 "$low/xdg"
  chown -R nobody "$low"
  chmod 755 "$run"
  XDG_RUNTIME_DIR=$low/xdg timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
    "$low/skylark" net /sched </dev/null >"$run/low.out" 2>&1 || fail "skylark as nobody: $(cat "$run/low.out")"
  log=$(rx_log "$low")
  grep -q '^ERR Bind request failed.WS_ERR(10013)' <<<"$log" || fail "low port: bind line: $log"
  grep -q '^ERR Port 25 needs the right to bind ports below 1024: no smtp reception this run (smtpacpt #' <<<"$log" ||
    fail "low port: reason line"
  grep -q '^Connect completed at' <<<"$log" || fail "low port: the run did not go on"
elif [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -gt 25 ]; then
  rx_settings "$inst" 25 "Auto Terminate Time=1"
  timeout 60 "$inst/skylark" net /sched </dev/null >"$run/low.out" 2>&1 || fail "skylark: $(cat "$run/low.out")"
  rx_log "$inst" | grep -q '^ERR Port 25 needs the right to bind ports below 1024' || fail "low port: reason line"
else
  echo "   (skipped: any user may bind port 25 here)"
fi

echo "PASS"
