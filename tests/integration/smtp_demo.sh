#!/usr/bin/env bash
# The demo's mail: the session that the README's first command runs sends
# its one message through the demo's own SMTP server, which stores what it
# took: the envelope, the header block the sender composed, and the file
# with its doubled period undone.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"

for f in skylark libsidecar32.so ingest32 demopeer; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark, sidecar32, ingest32 and demopeer first"; exit 1; }
done

work=$(mktemp -d /tmp/smtp-demo-XXXXXX)
sk_on_exit '' "$work"
run=$work/run

SK_EVENT_LOG=
fail_details() {
  tail -40 "$work/out.txt" 2>/dev/null || true
}

SKYLARK_DEMO_BUILD=$build SKYLARK_DEMO_PREBUILT=1 SKYLARK_DEMO_RUN=$run \
  timeout 120 bash "$src/tools/demo/run-demo.sh" /sched </dev/null >"$work/out.txt" 2>&1 ||
  fail "the demo ended with status $?"

grep -q '^== exit status 0$' "$work/out.txt" || fail "skylark's exit status"
sent=$(find "$run/sent" -type f)
[ "$(printf '%s\n' "$sent" | grep -c .)" = 1 ] || fail "messages stored by the demo server: ${sent:-none}"
host=$(hostname)
host=${host%% *}
host=${host:0:63}
want=$(printf '%s\n' \
  'MAIL FROM:<demo@example.test>' 'RCPT TO:<ada@example.test>' 'RCPT TO:<bob@example.test>' '' \
  'Date: DATE' 'X-Mailer: Quillon by Hollibar Research Ltd' "Message-Id: <QN.00000001.TICK@$host>" \
  'To: ada@example.test' 'Cc: bob@example.test' 'Subject: Greetings from the demo' \
  'From: Demo <demo@example.test>' '' 'Hello Ada,' '' 'this message went out over SMTP to the demo server.' \
  '.A line that begins with a period goes over doubled.' '')
got=$(sed -E -e 's/^Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \+0000$/Date: DATE/' \
  -e 's/^(Message-Id: <QN\.[0-9a-f]{8}\.)[0-9a-f]{8}@/\1TICK@/' "$sent")
[ "$got" = "$want" ] || { diff <(printf '%s\n' "$want") <(printf '%s\n' "$got"); fail "the stored message"; }
# The news part of the demo writes its own tags there too.
tr -d '\r' <"$run/net/success.log" | grep -qx reply-1 || fail "success log: $(cat "$run/net/success.log")"
[ ! -e "$run/outbox/reply1.txt" ] || fail "the sent message file was kept"
grep -q '^Message delivered to all recipients OK (smtpclnt #' "$work/out.txt" || fail "delivery logged"
grep -q "RCPT TO:<bob@exa" "$run/net/socket.log" || fail "socket log (its dump lines hold 16 bytes)"
echo "smtp demo: ok"
