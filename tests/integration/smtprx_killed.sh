#!/usr/bin/env bash
# A session killed (SIGKILL) after its SMTP receiver acknowledged messages
# but before the delivery list filed them, while another message was still
# coming in: the next session files every acknowledged message for its
# recipients and drops the unfinished one, whose sender never had a 250.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/smtprx-killed-XXXXXX)
chmod 755 "$run"
raw_pid=
cleanup() {
  rx_stop
  sk_stop "$raw_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

inst=$run/inst

pop3_install "$inst" "$build"
port=$(free_port)
rx_settings "$inst" "$port" "Auto Terminate Time=600"
rx_user "$inst" alice alice@lab.test
rx_user "$inst" bob bob@lab.test

m=$run/msg
mkdir -p "$m"
for i in 1 2 3 4 5; do
  printf 'From: ann@far.test\nSubject: number %s\n\n.dot line\nbody %s' "$i" "$i" >"$m/$i"
done
sw() { swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --timeout 20 "$@" 2>&1; }

rx_start "$inst"
echo "== five messages acknowledged"
for i in 1 2 3 4 5; do
  to=alice@lab.test
  [ "$i" = 3 ] && to=alice@lab.test,bob@lab.test
  out=$(sw --to "$to" --data "@$m/$i") || fail "swaks $i: $out"
  [ "$(grep -c '^<-  250 OK' <<<"$out")" -ge 3 ] || fail "message $i not acknowledged: $out"
done

echo "== a sixth one cut off in its data, then SIGKILL"
# Sent without its end, and held open: the receiver is inside DATA when the
# run dies.
perl -MIO::Socket::INET -e '
  $| = 1;
  my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) or die "connect: $!\n";
  $s->autoflush(1);
  print $s "HELO far.test\r\nMAIL FROM:<ann\@far.test>\r\nRCPT TO:<bob\@lab.test>\r\nDATA\r\n";
  while (my $l = <$s>) { print $l; last if $l =~ /^354 /; }
  print $s "Subject: cut off\r\n\r\nnever ends\r\n";
  sleep 30;' "$port" >"$run/raw.out" 2>&1 &
raw_pid=$!
sk_track "$raw_pid"
for i in $(seq 1 100); do
  grep -q '^354 ' "$run/raw.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^354 ' "$run/raw.out" || fail "the sixth message did not start: $(cat "$run/raw.out")"
sleep 0.2
kill -9 "$RX_PID"
wait "$RX_PID" 2>/dev/null || true
RX_PID=
kill "$raw_pid" 2>/dev/null || true
wait "$raw_pid" 2>/dev/null || true
raw_pid=
[ -s "$inst/import.dat" ] && [ -n "$(rx_records "$inst")" ] && fail "something was queued before the kill"
[ "$(ls "$inst/spool" | grep -c '^smtp[0-9]\{4\}\.dat$')" = 6 ] || fail "spool after the kill: $(ls "$inst/spool")"

echo "== the next session files them"
sed -i 's/^Auto Terminate Time=600/Auto Terminate Time=1/' "$inst/HOLLIBAR.INI"
rx_start "$inst"
rx_wait 60 || fail "second session: $?"
log=$(rx_log "$inst")
[ "$(grep -c 'Recovered .*smtp[0-9]*\.dat of an interrupted run: a received message for' <<<"$log")" = 5 ] ||
  fail "recovered lines"
grep -q 'Removed .*smtp[0-9]*\.dat of an interrupted run: an unfinished received message' <<<"$log" ||
  fail "the unfinished message was not removed"

alice=$(rx_pad "$inst" alice)
bob=$(rx_pad "$inst" bob)
[ -n "$alice" ] && [ -n "$bob" ] || fail "no scratchpads queued: $(rx_records "$inst")"
# Which spool file each message had decides the order; compare as sets.
perl "$here/pad.pl" digests "$alice" | sort >"$run/alice.got"
perl "$here/pad.pl" digest-expect "$m/1" "$m/2" "$m/3" "$m/4" "$m/5" | sort >"$run/alice.want"
diff "$run/alice.want" "$run/alice.got" || fail "alice's scratchpad"
perl "$here/pad.pl" digests "$bob" >"$run/bob.got"
perl "$here/pad.pl" digest-expect "$m/3" >"$run/bob.want"
diff "$run/bob.want" "$run/bob.got" || fail "bob's scratchpad"
left=$(ls "$inst/spool" | grep -v -x -e "$(basename "$alice")" -e "$(basename "$bob")" || true)
[ -z "$left" ] || fail "left in the spool: $left"

echo "== a third session finds nothing more"
rx_start "$inst"
rx_wait 60 || fail "third session: $?"
rx_log "$inst" | grep -q 'Recovered' && fail "filed twice"
echo "smtprx_killed: ok"
