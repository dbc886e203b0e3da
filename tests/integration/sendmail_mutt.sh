#!/usr/bin/env bash
# skylark-sendmail as mutt's sendmail: mutt in batch mode queues a message
# with To, Cc and Bcc recipients; nothing reaches the private postfix until
# the next skylark session, which delivers it once, with the To, Cc and
# Subject mutt gave, one Date and one Message-Id, and no header naming the
# Bcc recipient in the copies the others get. A second session sends
# nothing again. Also: sendmail's own -t reading with a dot line, a queue
# that cannot be written (75, one line), and a queue listing while a
# session holds the service.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtp
. "$here/postfix.sh"
. "$here/skylark.sh"

command -v postfix >/dev/null || { echo "postfix is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v mutt >/dev/null || { echo "mutt is not installed (scripts/install-deps.sh installs it)"; exit 1; }
[ -x "$build/skylark-sendmail" ] || { echo "missing $build/skylark-sendmail"; exit 1; }

run=$(mktemp -d /tmp/sendmail-mutt-XXXXXX)
chmod 755 "$run"
sk_on_exit postfix_stop "$run"
sk_xdg "$run"

inst=$run/inst
pf=$run/postfix
smtp_install "$inst" "$build"
cp "$build/skylark-sendmail" "$inst/"

fail_details() {
  echo "--- reply script"; cat -A "$inst/net/REPLY.EBS" 2>/dev/null || true
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
}

postfix_start "$pf" 127.0.0.1
box=$(postfix_box "$pf")
smtp_settings "$inst" "Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Smtp Client Socket=$POSTFIX_PORT
Email Address=ann@lab.test"

# mutt, with its own home and nothing of the machine's configuration.
export HOME=$run/home
mkdir -p "$HOME"
cat >"$run/muttrc" <<RC
set sendmail="$inst/skylark-sendmail -oi --service=net"
set from="Ann Example <ann@lab.test>"
set use_from=yes
set write_bcc=yes
set record=""
set copy=no
set charset="utf-8"
# mutt names itself in User-Agent; an X-Mailer of the message's own must not
# go out beside the sender's.
my_hdr X-Mailer: mutt in a test
set send_charset="us-ascii:utf-8"
RC
printf 'Hello Bob,\n.\nA line with a dot alone above, and\n.leading dot here.\n' >"$run/body"
mutt -n -F "$run/muttrc" -s "Plans for Friday" -c carl@lab.test -b dora@lab.test bob@lab.test <"$run/body" \
  || fail "mutt could not hand the message over"

# Queued, not sent.
sleep 0.5
[ "$(postfix_delivered "$pf")" -eq 0 ] || fail "something was sent before the session"
listing=$("$inst/skylark-sendmail" --queue)
grep -q 'bob@lab.test,carl@lab.test' <<<"$listing" || fail "queue listing lacks the shared message: $listing"
grep -q 'dora@lab.test' <<<"$listing" || fail "queue listing lacks the Bcc copy: $listing"
[ "$(grep -c '^MailTo' "$inst/net/REPLY.EBS")" -eq 2 ] || fail "not two actions in the reply script"
ls "$inst/spool/outbox/"*.msg >/dev/null || fail "no message file in the outbox"

session
postfix_wait "$pf" 3 20 || fail "postfix did not get three deliveries"

check() {
  # check RCPT: what postfix delivered to RCPT
  local rcpt=$1 f
  f=$(grep -l "^Delivered-To: $rcpt" "$box"/new/* | head -1)
  [ -n "$f" ] || fail "nothing delivered to $rcpt"
  grep -c "^Delivered-To: $rcpt" "$box"/new/* | awk -F: '{s+=$2} END {exit s==1?0:1}' || fail "$rcpt got it more than once"
  grep -q '^Subject: Plans for Friday' "$f" || fail "$rcpt: subject"
  [ "$(grep -ci '^Date:' "$f")" -eq 1 ] || fail "$rcpt: not one Date line"
  [ "$(grep -ci '^Message-Id:' "$f")" -eq 1 ] || fail "$rcpt: not one Message-Id line"
  [ "$(grep -ci '^Subject:' "$f")" -eq 1 ] || fail "$rcpt: not one Subject line"
  [ "$(grep -ci '^To:' "$f")" -eq 1 ] || fail "$rcpt: not one To line"
  [ "$(grep -ci '^X-Mailer:' "$f")" -eq 1 ] || fail "$rcpt: not one X-Mailer line"
  grep -qi '^Bcc:' "$f" && fail "$rcpt: a Bcc line went out"
  grep -q '^From: Ann Example <ann@lab.test>' "$f" || fail "$rcpt: From"
  # The body as mutt wrote it, dots and all.
  sed '1,/^$/d' "$f" | tr -d '\r' >"$run/got"
  cmp -s "$run/got" "$run/body" || { diff "$run/body" "$run/got"; fail "$rcpt: body changed"; }
  printf '%s\n' "$f"
}
for r in bob@lab.test carl@lab.test; do
  f=$(check "$r")
  grep -q '^To: bob@lab.test' "$f" || fail "$r: To"
  grep -q '^Cc: carl@lab.test' "$f" || fail "$r: Cc"
  grep -q 'dora' "$f" && fail "$r: the Bcc recipient is named"
done
f=$(check dora@lab.test)
grep -q '^To: dora@lab.test' "$f" || fail "bcc copy: To"
grep -qi '^Cc:' "$f" && fail "bcc copy names the others in Cc"

# Sent: off the queue, files gone, and a second session sends nothing.
grep -q 'is empty' <<<"$("$inst/skylark-sendmail" --queue)" || fail "the sent message still waits"
grep -q '^MailTo' "$inst/net/REPLY.EBS" && fail "the sent actions are still in the reply script"
ls "$inst/spool/outbox/"*.msg >/dev/null 2>&1 && fail "message files left after sending"
session
sleep 1
[ "$(postfix_delivered "$pf")" -eq 3 ] || fail "the second session sent again"

# sendmail's own reading: -t with Bcc from the header, a lone dot ends the
# message without -i, and the queue survives a session that runs meanwhile.
postfix_clear "$pf"
printf 'To: eve@lab.test\nBcc: fred@lab.test\nSubject: t\n\nfirst\n.\nnot sent\n' |
  "$inst/skylark-sendmail" -t || fail "-t queueing"
session
postfix_wait "$pf" 2 20 || fail "-t: two deliveries"
for r in eve@lab.test fred@lab.test; do
  f=$(grep -l "^Delivered-To: $r" "$box"/new/*) || fail "-t: nothing for $r"
  grep -q 'not sent' "$f" && fail "-t: the text after the lone dot went out"
  [ "$r" = eve@lab.test ] && grep -q fred "$f" && fail "-t: Bcc named to eve"
done

# Queued while a session runs: not held up by it, not sent by it (it read
# the script at its start), sent by the next one, once.
# (The listing first takes off what the last session sent.)
grep -q 'is empty' <<<"$("$inst/skylark-sendmail" --queue)" || fail "the -t messages still wait"
postfix_clear "$pf"
sed -i 's/^Auto Terminate Time=.*/Auto Terminate Time=3/' "$inst/HOLLIBAR.INI"
"$inst/skylark" net /sched </dev/null >"$run/long.out" 2>&1 &
long=$!
sk_track "$long"
for i in $(seq 1 100); do
  [ -s "$inst/net/session.lock" ] && break
  sleep 0.05
done
sleep 0.5
printf 'To: gina@lab.test\nSubject: during\n\nqueued meanwhile\n' | timeout 5 "$inst/skylark-sendmail" -t ||
  fail "queueing while a session runs"
kill -0 "$long" 2>/dev/null || fail "the session ended before the message was queued; the test proves nothing"
wait "$long" || fail "the running session failed: $(cat "$run/long.out")"
sleep 0.5
[ "$(postfix_delivered "$pf")" -eq 0 ] || fail "the running session sent what was queued after its start"
grep -q gina@lab.test <<<"$("$inst/skylark-sendmail" --queue)" || fail "the message queued during the session is lost"
sed -i 's/^Auto Terminate Time=.*/Auto Terminate Time=0/' "$inst/HOLLIBAR.INI"
session
postfix_wait "$pf" 1 20 || fail "the next session did not send it"
# A session started with no skylark-sendmail run since the last one still
# finds the sent action in the script: its file is gone, so it is not sent
# again (the session counts a failed action).
session 2
sleep 0.5
[ "$(postfix_delivered "$pf")" -eq 1 ] || fail "sent more than once"

# A queue that cannot be written: 75 and one line.
status=0
echo x | "$inst/skylark-sendmail" --ini="$run/none.ini" bob@lab.test 2>"$run/err" || status=$?
[ "$status" -eq 75 ] || fail "unreadable settings gave $status, not 75"
[ "$(wc -l <"$run/err")" -eq 1 ] || fail "not one line on stderr: $(cat "$run/err")"
status=0
echo x | "$inst/skylark-sendmail" 2>"$run/err" || status=$?
[ "$status" -eq 64 ] || fail "no recipient gave $status, not 64"
echo "sendmail with mutt: ok"
