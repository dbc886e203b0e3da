#!/usr/bin/env bash
# Sending ahead against a private postfix (which offers PIPELINING): the
# same batch of messages through the gateway, once with `Smtp Pipelining=NO`
# (the one-at-a-time dialogue) and once with YES. Among them: copy
# recipients, a recipient refused first in its message and one refused in
# the middle (550), a deferred one (450), a message refused after its data
# (550 from a header check), the messages after the refusals, a message of
# 300 KB, leading periods, 8-bit bytes and a file without a final line end.
#
# Both runs must deliver the same mail, byte for byte (postfix's Received
# and Delivered-To lines and the moment's Date and identifier tick aside),
# each delivery once; the refused recipients get nothing, and neither does a
# recipient whose transaction was refused before the data (one at a time
# quits there, and the copy recipients after the refused one get the
# message in a new transaction). The success log, the files kept and the
# refusals logged are the same. Nothing is lost: every message either
# reached all its recipients and is in the success log, or its file is kept
# for the next run.
#
# The one-at-a-time run never sends a command before the reply to the one
# before; postfix sees no command sent too early in either run. The YES run
# really sends ahead: MAIL FROM, the RCPTs and DATA go in one write, as the
# socket log shows.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtp
. "$here/postfix.sh"
. "$here/skylark.sh"

command -v postfix >/dev/null || { echo "postfix is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/smtp-pipelining-XXXXXX)
chmod 755 "$run"
cleanup() { postfix_stop; }
sk_on_exit cleanup "$run"
export XDG_RUNTIME_DIR=$run/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

inst=$run/inst
pf=$run/postfix
gen=$run/gen
smtp_install "$inst" "$build"
mkdir -p "$gen"

fail() {
  echo "FAIL: $*"
  echo "--- event log"; tr -d '\r' <"$inst/net/net.log" 2>/dev/null | tail -60 || true
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
  exit 1
}

postfix_start "$pf" 127.0.0.1
box=$(postfix_box "$pf")

# The messages, in wire form; made once, copied in before each run (a sent
# message's file is deleted).
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\nHello all.\r\n..A line that begins with a period.\r\n\r\nEnd.\r\n' >"$gen/p01.txt"
printf 'From: joe\r\n\r\ncaf\351 \377\r\n%s\r\nno line end at the end' "$(printf 'x%.0s' $(seq 900))" >"$gen/p02.txt"
printf 'From: joe\r\n\r\nrefused first\r\n' >"$gen/p03.txt"
printf 'From: joe\r\n\r\nrefused in the middle\r\n' >"$gen/p04.txt"
printf 'From: joe\r\n\r\ndeferred\r\n' >"$gen/p05.txt"
printf 'From: joe\r\nX-Test: reject me\r\n\r\nrefused content\r\n' >"$gen/p06.txt"
printf 'From: joe\r\n\r\nafter the refusals\r\n' >"$gen/p07.txt"
perl -e 'print "From: joe\r\n\r\n"; print "line $_ of a long one, with some text to fill it up\r\n" for 1 .. 6000' >"$gen/p08.txt"
printf 'From: joe\r\n\r\nthree at once\r\n' >"$gen/p09.txt"
printf 'From: joe\r\n\r\n' >"$gen/p10.txt"
for i in $(seq 11 24); do printf 'From: joe\r\n\r\nmessage %s\r\n..\r\n...\r\n' "$i" >"$gen/p$i.txt"; done

# The batch: TAG RECIPIENTS (first, then the copies) SUBJECT.
batch=(
  "p01|a@one.test,b@two.test,c@three.test|Copies"
  "p02|d@four.test|Eight bits"
  "p03|reject550@x.test,e@five.test,f@five.test|Refused first"
  "p04|g@six.test,reject550@x.test,h@six.test|Refused in the middle"
  "p05|defer450@x.test|Deferred"
  "p06|i@seven.test|Refused content"
  "p07|j@eight.test|After the refusals"
  "p08|k@nine.test|Large"
  "p09|l@ten.test,m@ten.test,n@ten.test|Three"
  "p10|o@eleven.test|Empty body"
)
for i in $(seq 11 24); do batch+=("p$i|q$i@many.test|Message $i"); done
# What must arrive: RECIPIENT|SUBJECT, each once. One at a time, the
# transaction of "Refused in the middle" ends at its refused recipient:
# g@six.test, taken before it, gets nothing; h@six.test gets it in a new one.
want=(
  "a@one.test|Copies" "b@two.test|Copies" "c@three.test|Copies"
  "d@four.test|Eight bits"
  "e@five.test|Refused first" "f@five.test|Refused first"
  "h@six.test|Refused in the middle"
  "j@eight.test|After the refusals"
  "k@nine.test|Large"
  "l@ten.test|Three" "m@ten.test|Three" "n@ten.test|Three"
  "o@eleven.test|Empty body"
)
for i in $(seq 11 24); do want+=("q$i@many.test|Message $i"); done
sent_tags="p01 p02 p07 p08 p09 p10 $(seq -f 'p%02g' 11 24 | paste -sd' ')"
failed_tags="p03 p04 p05 p06"

# deliveries OUT: every delivery as "RECIPIENT|SUBJECT" (one line each, in
# order) into OUT.list, and all of them, without what must differ between
# two runs, into OUT.mail.
deliveries() {
  perl -e '
    my ($box, $out) = @ARGV;
    my (@list, @mail);
    for my $f (sort glob("$box/new/*")) {
      open(my $fh, "<:raw", $f) or die "$f: $!";
      local $/;
      my $d = <$fh>;
      # In front: Return-Path, X-Original-To, Delivered-To (kept as the
      # key) and Received with its continuation lines.
      $d =~ s/\AReturn-Path: [^\n]*\nX-Original-To: [^\n]*\nDelivered-To: ([^\n]*)\nReceived: [^\n]*\n(?:[ \t][^\n]*\n)*//
        or die "$f: postfix lines not found\n";
      my $rcpt = $1;
      $d =~ s/^Date: [^\n]*\n/Date: DATE\n/ or die "$f: no Date\n";
      $d =~ s/^(Message-Id: <QN\.[0-9a-f]{8}\.)[0-9a-f]{8}@/${1}TICK@/m or die "$f: no Message-Id\n";
      my ($head) = split(/\n\n/, $d, 2);
      my ($subject) = $head =~ /^Subject: ([^\n]*)$/m;
      push @list, "$rcpt|" . ($subject // "");
      push @mail, "== $rcpt|" . ($subject // "") . "\n$d";
    }
    my @order = sort { $list[$a] cmp $list[$b] } 0 .. $#list;
    open(my $l, ">", "$out.list") or die;
    print $l "$list[$_]\n" for @order;
    open(my $m, ">:raw", "$out.mail") or die;
    print $m "$mail[$_]\n" for @order;' "$box" "$1"
}

# sent_ahead LOG: the writes of the socket log that hold a MAIL FROM and a
# DATA together (commands sent ahead of their replies).
sent_ahead() {
  perl -e '
    local $/ = "\r\n\r\n";
    my $n = 0;
    open(my $fh, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!";
    while (my $entry = <$fh>) {
      next unless $entry =~ /- Send\(/;
      my $bytes = "";
      for my $line (split /\r\n/, $entry) {
        next unless $line =~ /^((?:[0-9A-Fa-f]{2} )+)/;
        $bytes .= pack("H*", join("", split / /, $1));
      }
      $n++ if $bytes =~ /MAIL FROM:/ && $bytes =~ /\r\nDATA\r\n/;
    }
    print "$n\n";' "$1"
}

log_errors() { tr -d '\r' <"$inst/net/net.log" | grep '^ERR ' | sed 's/ (smtpclnt[^)]*)$//' | sort; }
success_log() { tr -d '\r' <"$inst/net/success.log" | paste -sd' '; }

# session MODE: one whole session of the batch with `Smtp Pipelining=MODE`;
# its deliveries, log errors and socket log are kept under run/MODE.
session() {
  local mode=$1 status=0 entry tag rcpts subject first script=
  smtp_settings "$inst" "Default User=joe
Email Address=joe.bloggs@lab.test
Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Smtp Client Socket=$POSTFIX_PORT
Smtp Pipelining=$mode
Next Message Id=100
Timezone=-0500
Socket Logging=SMTPTX
Socket Log File=$run/$mode.socket.log"
  : >"$inst/joe.usr"
  printf '[service net]\r\nEmail Address=joe.bloggs@lab.test\r\n' >"$inst/joe.ini"
  for entry in "${batch[@]}"; do
    IFS='|' read -r tag rcpts subject <<<"$entry"
    cp "$gen/$tag.txt" "$inst/$tag.txt"
    script+="MailTo \"$tag\",\"$rcpts\",0,\"$subject\",\"$inst/$tag.txt\""$'\r\n'
  done
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/net.log" "$inst/net/success.log"
  postfix_clear "$pf"
  timeout 120 "$inst/skylark" net /sched /user=joe </dev/null >"$run/out.txt" 2>&1 || status=$?
  # 2: some message failed, as some must.
  [ "$status" = 2 ] || fail "$mode: skylark ended with $status, not 2: $(cat "$run/out.txt")"
  postfix_wait "$pf" "${#want[@]}" 30 || fail "$mode: expected ${#want[@]} deliveries, postfix has $(postfix_delivered "$pf")"
  sleep 0.3
  deliveries "$run/$mode"
  log_errors >"$run/$mode.errors"
  cp "$pf/maillog" "$run/$mode.maillog"

  # What must hold whichever way the commands went out.
  printf '%s\n' "${want[@]}" | sort | diff - "$run/$mode.list" >"$run/$mode.diff" ||
    fail "$mode: deliveries (- wanted, + got): $(cat "$run/$mode.diff")"
  [ "$(success_log)" = "$sent_tags" ] || fail "$mode: success log: $(success_log)"
  for tag in $sent_tags; do [ ! -e "$inst/$tag.txt" ] || fail "$mode: $tag.txt of a sent message was kept"; done
  for tag in $failed_tags; do [ -e "$inst/$tag.txt" ] || fail "$mode: $tag.txt of a failed message was deleted"; done
  grep -q 'improper command pipelining' "$run/$mode.maillog" &&
    fail "$mode: postfix saw a command sent too early: $(grep 'improper command pipelining' "$run/$mode.maillog" | head -3)"
  [ "$(grep -c '550 5.1.1 <reject550@x.test>: Recipient address rejected' "$run/$mode.errors")" = 2 ] ||
    fail "$mode: the two refused recipients, logged once each: $(cat "$run/$mode.errors")"
  grep -q '^ERR 450 4.2.0 <defer450@x.test>' "$run/$mode.errors" || fail "$mode: 450 logged"
  grep -q '^ERR 550 5.7.1 message content rejected' "$run/$mode.errors" || fail "$mode: refused content logged"
  return 0
}

echo "== one at a time"
session NO
[ "$(sent_ahead "$run/NO.socket.log")" = 0 ] || fail "NO: commands were sent ahead of their replies"
grep -q -- '- Send(' "$run/NO.socket.log" || fail "NO: no socket log of the dialogue"

echo "== sending ahead"
session YES
cmp -s "$run/NO.mail" "$run/YES.mail" || fail "the deliveries differ: $(diff "$run/NO.mail" "$run/YES.mail" | head -20)"
diff "$run/NO.errors" "$run/YES.errors" >/dev/null || fail "the refusals logged differ: $(diff "$run/NO.errors" "$run/YES.errors")"
ahead=$(sent_ahead "$run/YES.socket.log")
# Every accepted message's envelope goes out as one group at least.
[ "$ahead" -ge "$(echo "$sent_tags" | wc -w)" ] || fail "YES: $ahead writes held MAIL FROM ... DATA together"

echo "PASS"
