#!/usr/bin/env bash
# The SMTP receiver in a whole skylark session, fed by real mail servers:
# postfix, configured here to relay everything to the receiver's port,
# delivers a batch of messages with more connections at once than
# `Smtp Rx Max Sessions` allows (the refused ones wait in postfix's queue
# and come again); then postfix's smtp-source sends a load of 10 KB
# messages over as many sessions as allowed, opening a new connection for
# each message; then one more smtp-source opens more sessions than allowed
# and dies of the refusals, cutting its other sessions off mid-transfer.
# At the end every relayed message is found, byte for byte after postfix's
# own Received line, exactly once in the scratchpad of each local user it
# was for, every message the receiver acknowledged is filed, and nothing
# else is left in the spool.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"
. "$here/postfix.sh"

for tool in postfix smtp-source swaks; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs postfix and swaks)"; exit 1; }
done

run=$(mktemp -d /tmp/smtprx-postfix-XXXXXX)
chmod 755 "$run"
cleanup() {
  rx_stop
  postfix_stop
}
sk_on_exit cleanup "$run"
[ -n "${RX_KEEP:-}" ] && sk_on_exit cleanup
sk_xdg "$run"

inst=$run/inst
fail_details() {
  echo "--- postfix log"; postfix_relay_log "$run/postfix" | tail -20
}

pop3_install "$inst" "$build"
port=$(free_port)
# The session stays until the test ends it (postfix's retries come when
# they come): a termination signal closes it the normal way.
rx_settings "$inst" "$port" "Smtp Rx Max Sessions=2
Auto Terminate Time=600"
rx_user "$inst" alice alice@lab.test
rx_user "$inst" bob bob@lab.test

# Messages with every header postfix would otherwise add, so that it adds
# nothing but its Received line. Recipients by number: alice, bob, both,
# and carol, who is nobody (her mail goes to the postmaster).
m=$run/msg
mkdir -p "$m"
count=24
perl -e '
  my ($dir, $count) = @ARGV;
  my @to = ("alice\@lab.test", "bob\@lab.test", "alice\@lab.test,bob\@lab.test", "carol\@lab.test");
  for my $i (1 .. $count) {
    my $to = $to[$i % 4];
    open(my $f, ">", "$dir/$i") or die;
    open(my $r, ">", "$dir/$i.to") or die;
    print $r "$to\n";
    my $t = "From: sender$i\@far.test\nTo: $to\nSubject: relayed $i\n"
          . "Date: Wed, 16 Dec 2026 08:00:00 +0000\nMessage-ID: <relay$i\@far.test>\n\n";
    $t .= "line $_ of message $i\n" for 1 .. $i * 20;
    $t .= ".a line that began with a dot\n..and two\n.\n" if $i % 3 == 0;
    $t .= ("w" x 3000) . "\n" if $i % 5 == 0;
    $t .= "8-bit: caf\xe9 \xff\n" if $i % 7 == 0;
    print $f $t, "end of $i";
  }' "$m" "$count"

postfix_relay_start "$run/postfix" "$port" || fail "postfix did not start"
relay_port=$POSTFIX_PORT

echo "== $count messages relayed by postfix, several connections at once"
pids=()
for i in $(seq 1 "$count"); do
  swaks --server 127.0.0.1 --port "$relay_port" --helo far.test --from "sender$i@far.test" \
    --to "$(cat "$m/$i.to")" --data "@$m/$i" --timeout 30 >"$m/$i.swaks" 2>&1 &
  pids+=($!)
  sk_track "$!"
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "swaks $((i + 1)) into postfix: $(cat "$m/$((i + 1)).swaks")"
done
rx_start "$inst"
postfix_relay_release "$run/postfix" || fail "postfix did not let its queue go"
postfix_relay_wait_empty "$run/postfix" 120 || fail "postfix still holds mail"
grep -q 'status=sent (250 OK)' "$run/postfix/maillog" || fail "postfix sent nothing"
! grep -Eq 'status=(bounced|expired)' "$run/postfix/maillog" || fail "postfix gave mail up"
grep -q 'refused to talk to me: 500 Too many connections, please try again later' "$run/postfix/maillog" ||
  fail "postfix never met the session limit"

echo "== smtp-source: 200 messages of 10 KB, a connection each, as many sessions as allowed"
smtp-source -s 2 -m 200 -l 10240 -M far.test -f load@far.test -t dave@lab.test "127.0.0.1:$port" \
  >"$run/source.out" 2>&1 || fail "smtp-source: $(cat "$run/source.out")"

echo "== smtp-source: more sessions than allowed"
if smtp-source -A -s 5 -m 100 -l 10240 -M far.test -f over@far.test -t dave@lab.test "127.0.0.1:$port" \
  >"$run/over.out" 2>&1; then
  : # it may have found no session refused
else
  grep -q 'rejected at server banner: 500 Too many connections, please try again later' "$run/over.out" ||
    fail "smtp-source over the limit: $(cat "$run/over.out")"
fi

kill -TERM "$RX_PID"
status=0
rx_wait 120 || status=$?
# 3: the run was ended from outside, and closed the normal way.
[ "$status" = 3 ] || fail "skylark ended with status $status"
postfix_stop

echo "== scratchpads"
log=$(rx_log "$inst")
grep -q '^Client connection rejected, too many sessions (smtpsrvr #' <<<"$log" || fail "no session refused"
! grep -q '^ERR' <<<"$log" || fail "errors logged: $(grep '^ERR' <<<"$log")"
for user in alice bob postmaster; do
  [ -n "$(rx_pad "$inst" "$user")" ] || fail "no scratchpad for $user: $(rx_records "$inst")"
done
# Each relayed message once for each of its users; the postmaster's pad
# holds carol's and the smtp-source messages besides.
want_for() {
  local user=$1 i
  for i in $(seq 1 "$count"); do
    case "$user:$(cat "$m/$i.to")" in
      alice:*alice@*|bob:*bob@*|postmaster:carol@*) perl "$here/pad.pl" digest-expect "$m/$i" ;;
    esac
  done | sort
}
for user in alice bob; do
  perl "$here/pad.pl" digests --strip-received "$(rx_pad "$inst" "$user")" | sort >"$run/got.$user"
  want_for "$user" >"$run/want.$user"
  diff "$run/want.$user" "$run/got.$user" >/dev/null || fail "scratchpad of $user differs from what was sent"
done
pm=$(rx_pad "$inst" postmaster)
perl "$here/pad.pl" digests --strip-received "$pm" | sort >"$run/got.pm"
want_for postmaster >"$run/want.pm"
[ -z "$(comm -23 "$run/want.pm" "$run/got.pm")" ] || fail "carol's mail is not all in the postmaster's scratchpad"
# Every acknowledged message is filed: as many records in all as messages
# accepted (a message for two users counts in both).
records=0
for user in alice bob postmaster; do
  records=$((records + $(perl "$here/pad.pl" count "$(rx_pad "$inst" "$user")")))
done
both=$(grep -l ',' "$m"/*.to | wc -l)
accepted=$(grep -c '^Message accepted (smtpsrvr #' <<<"$log")
[ "$records" = $((accepted + both)) ] || fail "$accepted messages accepted, $records records ($both for two users)"
[ "$accepted" -ge $((count + 200)) ] || fail "only $accepted messages accepted"
# smtp-source's messages are whole: it sends the same 10 KB after every
# header, numbered lines of 78 characters and a last one of X alone, with
# CR LF; stored with LF, every body is the same 10,114 bytes.
bad=$(perl -e '
  local $/; my $t = <STDIN>; my $bad = 0;
  my $want = join("", map { ($_ % 10) . ("X" x 77) . "\n" } 1 .. 127) . ("X" x 80) . "\n";
  while ($t =~ /\GMemo #\d+ \((\d+)\)\n/gc) {
    my $text = substr($t, pos($t), $1); pos($t) += $1;
    next unless $text =~ /\AFrom: <(load|over)\@far\.test>\n/;
    my (undef, $body) = split /\n\n/, $text, 2;
    $bad++ unless $body eq $want;
  }
  print $bad;' <"$pm")
[ "$bad" = 0 ] || fail "$bad load messages not as sent"
[ "$(find "$inst/spool" -type f | wc -l)" = 3 ] || fail "spool: $(ls "$inst/spool")"

echo "PASS"
