#!/usr/bin/env bash
# The SMTP receiver in a whole skylark session against clients that try to
# take more than their share:
#  - one that sends NOOP lines without ever reading a reply: skylark's
#    memory is sampled meanwhile and must stay bounded (under 64 MB, or
#    within 64 MB of where it started in a sanitizer build, whose own
#    overhead is far larger), and the client must have been held back;
#  - one that trickles a command line a byte every 2 s under a 3-second
#    socket time-out: it is answered 421 and closed, and Auto Terminate
#    Time then ends the run;
#  - a NOOP line of 257 characters ending in DATA (a NOOP, no data mode),
#    and 21 bad commands in a row (421 after the twentieth);
#  - swaks with 101 recipients: the 101st is put off with 452 and the
#    message is filed for the first hundred only.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/smtprx-hostile-XXXXXX)
chmod 755 "$run"
client_pid=
cleanup() {
  rx_stop
  sk_stop "$client_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

inst=$run/inst
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

pop3_install "$inst" "$build"
port=$(free_port)
rx_user "$inst" alice alice@lab.test
to=
for i in $(seq 1 101); do
  rx_user "$inst" "u$i" "u$i@lab.test"
  to=${to:+$to,}u$i@lab.test
done

echo "== a client that never reads: 100 MB of NOOP lines"
rx_settings "$inst" "$port" "Auto Terminate Time=600
Socket Timeout=60"
saved_asan=${ASAN_OPTIONS-}
if grep -q '^SKYLARK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  # The sanitizer's own overhead is counted from where skylark starts, and
  # its quarantine (freed blocks held back, up to 256 MB) kept small: it
  # is not memory the program holds.
  export ASAN_OPTIONS=${saved_asan:+$saved_asan:}quarantine_size_mb=1
  sanitized=1
else
  sanitized=0
fi
rx_start "$inst"
export ASAN_OPTIONS=$saved_asan
sleep 0.5
start_kb=$(rss_kb "$RX_PID")
if [ "$sanitized" = 1 ]; then
  limit_kb=$((start_kb + 65536))
else
  limit_kb=65536
fi
sk_bg client_pid perl "$here/hostile.pl" noread "$port" 100 >"$run/noread.out"
most_kb=$start_kb
while kill -0 "$client_pid" 2>/dev/null; do
  kb=$(rss_kb "$RX_PID")
  [ "$kb" -gt "$most_kb" ] && most_kb=$kb
  [ "$most_kb" -lt "$limit_kb" ] || fail "skylark grew to $most_kb KB (limit $limit_kb KB) under the flood"
  sleep 0.1
done
wait "$client_pid" || fail "the never-reading client failed"
client_pid=
peak_kb=$(hwm_kb "$RX_PID")
[ "$peak_kb" -gt "$most_kb" ] && most_kb=$peak_kb
sent=$(cat "$run/noread.out")
echo "client got $sent bytes out; skylark: $start_kb KB at the start, at most $most_kb KB"
kill -0 "$RX_PID" 2>/dev/null || fail "skylark ended under the flood"
[ "$sent" -lt $((20 * 1024 * 1024)) ] || fail "the receiver kept reading from a client that reads nothing ($sent bytes)"
[ "$most_kb" -lt "$limit_kb" ] || fail "skylark grew to $most_kb KB (limit $limit_kb KB)"
rx_stop

echo "== a client that trickles its line a byte every 2 s, Socket Timeout 3"
rx_settings "$inst" "$port" "Auto Terminate Time=2
Socket Timeout=3"
rx_start "$inst"
sk_bg client_pid perl "$here/hostile.pl" trickle "$port" 2 "NOOP and on and on and on and on and on" >"$run/trickle.out"
rx_wait 30 || fail "the run did not end while a client trickled"
wait "$client_pid" || true
client_pid=
grep -q '^< 421 Time limit exceeded, closing connection$' "$run/trickle.out" || fail "no 421: $(cat "$run/trickle.out")"
grep -q '^closed after [0-9]* bytes$' "$run/trickle.out" || fail "not closed: $(cat "$run/trickle.out")"
rx_log "$inst" | grep -q '^ERR Client too slow: command line not complete within 3 seconds, connection closed' ||
  fail "no log line for the slow client"

echo "== a NOOP line that ends in DATA, then 21 bad commands"
rx_settings "$inst" "$port" "Auto Terminate Time=600"
rx_start "$inst"
{
  printf 'HELO far.test\r\nMAIL FROM:<ann@far.test>\r\nRCPT TO:<alice@lab.test>\r\n'
  printf 'NOOP %s' "$(printf 'n%.0s' $(seq 248))"; printf 'DATA\r\n'
  for i in $(seq 1 21); do printf 'BAD%d\r\n' "$i"; done
} >"$run/raw.in"
perl "$here/rawsmtp.pl" "$port" <"$run/raw.in" >"$run/raw.out" || fail "raw client: $(cat "$run/raw.out")"
{
  echo "250 Welcome far.test"; echo "250 OK"; echo "250 OK"; echo "250 OK"
  for i in $(seq 1 20); do echo "500 Syntax error, unrecognised command"; done
  echo "421 Too many errors, closing connection"
} >"$run/raw.want"
tail -n +3 "$run/raw.out" | diff "$run/raw.want" - || fail "replies to the raw client"
grep -q '^354' "$run/raw.out" && fail "data mode from the tail of a NOOP line"
rx_log "$inst" | grep -q '^Closing the connection after 20 refused commands' || fail "no log line for the 421"

echo "== swaks: 101 recipients"
out=$(swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --to "$to" \
  --body 'for a hundred' --timeout 20 2>&1) || true
[ "$(grep -c '^<-  250 OK' <<<"$out")" = 102 ] || fail "MAIL, 100 RCPT and the data: $out"
grep -q '^<\*\* 452 Too many recipients' <<<"$out" || fail "no 452: $out"
# A termination signal ends the run the normal way: the delivery list files
# the message into the scratchpads of its recipients.
rx_stop
for u in u1 u50 u100; do
  pad=$(rx_pad "$inst" "$u")
  [ -n "$pad" ] && grep -q '^for a hundred$' "$pad" || fail "nothing filed for $u"
done
[ -z "$(rx_pad "$inst" u101)" ] || fail "filed for the 101st recipient"
echo "all passed"
