#!/usr/bin/env bash
# Mail sending by whole skylark sessions against a private postfix listening
# on three loopback addresses (the gateway, and mail exchangers), with
# dnsmasq serving the MX data on loopback: two preferences, a dead first
# exchanger, a name whose only addresses are its own, a name that does not
# exist, an exchange named without its address, one without any address, a
# domain with no MX records (NODATA). What postfix delivered is compared byte
# for byte with the header block and the file; the success log, the files
# left, the local copy of the user's own mail, the connections each
# listener took and the queries dnsmasq saw are checked too.
#
# The only name that reaches the system's resolver is localhost (for the
# NODATA case), which /etc/hosts answers.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtp
. "$here/postfix.sh"
. "$here/dnsmasq.sh"
. "$here/skylark.sh"

command -v postfix >/dev/null || { echo "postfix is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v dnsmasq >/dev/null || [ -x /usr/sbin/dnsmasq ] || { echo "dnsmasq is not installed"; exit 1; }

run=$(mktemp -d /tmp/smtp-postfix-XXXXXX)
chmod 755 "$run"
cleanup() {
  postfix_stop
  dnsmasq_stop
}
sk_on_exit cleanup "$run"
[ -n "${SMTP_KEEP:-}" ] && sk_on_exit cleanup
sk_xdg "$run"

inst=$run/inst
pf=$run/postfix
dns=$run/dns
gen=$run/gen
smtp_install "$inst" "$build"
mkdir -p "$gen"

SK_LOG_LINES=60
fail_details() {
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
}

# The host name skylark gives itself: cut at the first blank, 63 at most.
host=$(hostname)
host=${host%% *}
host=${host:0:63}
[ -n "$host" ] || host=hostname

postfix_start "$pf" 127.0.0.1 127.0.0.2 127.0.0.3
box=$(postfix_box "$pf")

# 127.0.0.5 is a dead exchanger: nothing listens there.
own_host_lines=
if [ "$host" != localhost ]; then
  own_host_lines="local=/$host/
mx-host=$host,mx2.mail.test,10"
fi
dnsmasq_start "$dns" <<CONF
local=/test/
local=/localhost/
mx-host=mail.test,mx1.mail.test,10
mx-host=mail.test,mx2.mail.test,20
host-record=mx1.mail.test,127.0.0.2
host-record=mx2.mail.test,127.0.0.3
mx-host=dead.test,dead1.dead.test,10
mx-host=dead.test,live.dead.test,20
host-record=dead1.dead.test,127.0.0.5
host-record=live.dead.test,127.0.0.3
mx-host=late.test,mxlate.other.test,10
address=/mxlate.other.test/127.0.0.3
mx-host=ghost.test,nobody.ghost.test,10
host-record=localhost,127.0.0.1
$own_host_lines
CONF

# settings ID_START [extra lines]
settings() {
  smtp_settings "$inst" "Default User=joe
Email Address=joe.bloggs@lab.test
Smtp Client Socket=$POSTFIX_PORT
Name Server Address=127.0.0.1:$DNS_PORT
Smtp Allow Loopback Exchangers=YES
Next Message Id=$1
Timezone=-0500
${2:-}"
  : >"$inst/joe.usr"
  printf '[service net]\r\nEmail Address=joe.bloggs@lab.test\r\n' >"$inst/joe.ini"
}

# A message file of the reader's (in wire form), with a kept copy in gen/.
put() {
  cat >"$gen/$1"
  cp "$gen/$1" "$inst/$1"
}

script=
mailto() {  # TAG RECIPIENTS SUBJECT FILE
  script+="MailTo \"$1\",\"$2\",0,\"$3\",\"$inst/$4\""$'\r\n'
}

SK_SESSION_ARGS=(/sched /user=joe)
before_session() {
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  script=
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/net.log" "$inst/net/success.log"
  postfix_clear "$pf"
  : >"$dns/dns.log"
}
# One session; expects COUNT deliveries and the exit status STATUS (0: every
# message sent, 2: a message failed).
session() {
  sk_session "${2:-0}"
  postfix_expect "$pf" "$1"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
log_count() { tr -d '\r' <"$inst/net/net.log" | grep -c -- "$1" || true; }

# sent RCPT FILE TO CC SUBJECT ID: the one delivery to RCPT with that
# subject is the header block and FILE, exactly.
sent() {
  local rcpt=$1 file=$2 to=$3 cc=$4 subject=$5 id=$6 found
  found=$(perl "$here/mailcheck.pl" find "$box" "$rcpt" "$subject")
  [ "$(printf '%s' "$found" | grep -c .)" = 1 ] || fail "deliveries to $rcpt of '$subject': ${found:-none}"
  perl "$here/mailcheck.pl" sent "$found" "$gen/$file" "$to" "$cc" "$subject" "$id" "$host" -0500 ||
    fail "what $rcpt got of '$subject' is not what was sent"
}

not_sent() {
  local found
  found=$(perl "$here/mailcheck.pl" find "$box" "$1" "$2")
  [ -z "$found" ] || fail "$1 got '$2'"
}

# local_copy FILE TO CC SUBJECT ID: the user's own copy is one scratchpad
# for joe (a mail scratchpad, type 8) queued for import, holding one memo
# record of the header block and FILE, with line feeds.
local_copy() {
  local recs pad r_src r_user r_type
  mapfile -t recs < <(perl "$src/tests/integration/pop3/todo.pl" "$inst/import.dat")
  [ ${#recs[@]} = 1 ] || fail "import records: ${recs[*]:-none}"
  IFS=$'\t' read -r pad r_src r_user r_type <<<"${recs[0]}"
  [ "$r_user" = joe ] && [ "$r_type" = 8 ] || fail "record ${recs[0]}"
  perl "$here/mailcheck.pl" copy "$pad" "$gen/$1" "$2" "$3" "$4" "$5" "$host" -0500 || fail "the local copy of $1"
}

success_log() { tr -d '\r' <"$inst/net/success.log" | paste -sd' '; }

# --------------------------------------------------------------------------
echo "== through the gateway: one connection for several messages, refusals, the local copy"
settings 100 "Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Smtp Pipelining=NO
Socket Logging=SMTPTX
Socket Log File=$inst/net/socket.log"
printf 'From: Joe <joe.bloggs@lab.test>\r\nX-Note: first\r\n\r\nHello all.\r\n..A line that begins with a period.\r\n\r\nThe file ends in a line end.\r\n' | put g1.txt
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\ncaf\351 \377\r\n%s\r\nno line end at the end' "$(printf 'x%.0s' $(seq 900))" | put g2.txt
printf 'From: joe\r\n\r\nthree\r\n' | put g3.txt
printf 'From: joe\r\n\r\nfour\r\n' | put g4.txt
printf 'From: joe\r\nX-Test: reject me\r\n\r\nfive\r\n' | put g5.txt
printf 'From: joe\r\n\r\nsix\r\n' | put g6.txt
mailto g1 "a@one.test,b@two.test, joe@lab.test,c@three.test" "Gateway one" g1.txt
mailto g2 "d@four.test" "Gateway two" g2.txt
mailto g3 "e@five.test,reject550@x.test,f@five.test" "Refused copy" g3.txt
mailto g4 "defer450@x.test" "Deferred" g4.txt
mailto g5 "h@six.test" "Refused content" g5.txt
mailto g6 "i@seven.test" "After the refusals" g6.txt
session 6 2
sent a@one.test g1.txt a@one.test "b@two.test,joe@lab.test,c@three.test" "Gateway one" 100
sent b@two.test g1.txt a@one.test "b@two.test,joe@lab.test,c@three.test" "Gateway one" 100
sent c@three.test g1.txt a@one.test "b@two.test,joe@lab.test,c@three.test" "Gateway one" 100
not_sent joe@lab.test "Gateway one"
sent d@four.test g2.txt d@four.test "" "Gateway two" 101
# A refused recipient ends the transaction: the next copy recipient gets
# the message in a new one, the first does not.
sent f@five.test g3.txt e@five.test "reject550@x.test,f@five.test" "Refused copy" 102
not_sent e@five.test "Refused copy"
not_sent h@six.test "Refused content"
sent i@seven.test g6.txt i@seven.test "" "After the refusals" 105
[ "$(success_log)" = "g1 g2 g6" ] || fail "success log: $(success_log)"
for f in g1 g2 g6; do [ ! -e "$inst/$f.txt" ] || fail "$f.txt was not deleted"; done
for f in g3 g4 g5; do [ -e "$inst/$f.txt" ] || fail "$f.txt of a failed message was deleted"; done
# Two messages, then the first transaction of the third on the first
# connection; the rest of the third and the fourth on the second; one each
# for the fifth and the sixth.
[ "$(postfix_connections "$pf" 127.0.0.1)" = 4 ] || fail "connections: $(postfix_connections "$pf" 127.0.0.1)"
[ "$(log_count '^Calling quit (smtpclnt')" = 1 ] || fail "Calling quit once, after the last message"
log_has '^ERR 550 5.1.1 <reject550@x.test>: Recipient address rejected: no such user here (smtpclnt' || fail "550 logged"
log_has '^ERR 450 4.2.0 <defer450@x.test>: Recipient address rejected: mailbox busy, try later (smtpclnt' || fail "450 logged"
log_has '^ERR 550 5.7.1 message content rejected (smtpclnt' || fail "end-of-data 550 logged"
[ "$(log_count '^Message delivered to all recipients OK (smtpclnt')" = 3 ] || fail "three deliveries logged"
grep -q "HELO " "$inst/net/socket.log" || fail "socket log"
# The user's own copy, filed locally.
local_copy g1.txt a@one.test "b@two.test,joe@lab.test,c@three.test" "Gateway one" 100
log_has "^Copying $inst/g1.txt to joe.bloggs@lab.test (smtpclnt" || fail "copy logged"
[ "$(tr -d '\r' <"$inst/HOLLIBAR.INI" | grep -c '^Next Message Id=106$')" = 1 ] || fail "Next Message Id written back"

# --------------------------------------------------------------------------
echo "== straight to the mail exchangers"
settings 200 "Smtp Send Route=DIRECT"
for i in 1 2 3 4 5 6 7; do printf 'From: joe\r\n\r\nmessage x%s\r\n' "$i" | put "x$i.txt"; done
mailto x1 "u1@mail.test,u2@mail.test,joe@lab.test,u3@dead.test" "Exchangers" x1.txt
mailto x2 "v@mx1.mail.test" "Own address" x2.txt
mailto x3 "w@nosuch.test" "No such domain" x3.txt
mailto x4 "y@late.test" "Late address" x4.txt
mailto x5 "z@ghost.test" "Ghost exchanger" x5.txt
mailto x6 "n@localhost" "No MX records" x6.txt
want=6
if [ "$host" != localhost ]; then
  mailto x7 "bare" "Local address" x7.txt
  want=7
fi
session $want 2
cc="u2@mail.test,joe@lab.test,u3@dead.test"
sent u1@mail.test x1.txt u1@mail.test "$cc" Exchangers 200
sent u2@mail.test x1.txt u1@mail.test "$cc" Exchangers 200
sent u3@dead.test x1.txt u1@mail.test "$cc" Exchangers 200
sent v@mx1.mail.test x2.txt v@mx1.mail.test "" "Own address" 201
sent y@late.test x4.txt y@late.test "" "Late address" 203
sent n@localhost x6.txt n@localhost "" "No MX records" 205
expect_log="x1 x2 x4 x6"
if [ "$host" != localhost ]; then
  sent bare@lab.test x7.txt bare "" "Local address" 206
  expect_log="$expect_log x7"
fi
[ "$(success_log)" = "$expect_log" ] || fail "success log: $(success_log)"
# One query per domain: the second recipient of mail.test and the name
# whose address an earlier answer brought are answered from the cache.
[ "$(dnsmasq_queries "$dns" MX mail.test)" = 1 ] || fail "MX queries for mail.test: $(dnsmasq_queries "$dns" MX mail.test)"
[ "$(dnsmasq_queries "$dns" MX mx1.mail.test)" = 0 ] || fail "mx1.mail.test asked for"
[ "$(dnsmasq_queries "$dns" MX dead.test)" = 1 ] || fail "MX queries for dead.test"
[ "$(dnsmasq_queries "$dns" A mxlate.other.test)" = 1 ] || fail "the late exchange's address not asked for"
[ "$(dnsmasq_queries "$dns" A nobody.ghost.test)" = 1 ] || fail "the ghost exchange's address not asked for"
[ "$(postfix_connections "$pf" 127.0.0.2)" = 3 ] || fail "127.0.0.2 took $(postfix_connections "$pf" 127.0.0.2)"
if [ "$host" != localhost ]; then n3=3; else n3=2; fi
[ "$(postfix_connections "$pf" 127.0.0.3)" = $n3 ] || fail "127.0.0.3 took $(postfix_connections "$pf" 127.0.0.3)"
[ "$(postfix_connections "$pf" 127.0.0.1)" = 1 ] || fail "127.0.0.1 took $(postfix_connections "$pf" 127.0.0.1)"
log_has '^Connecting to dead1.dead.test (smtpclnt' || fail "the dead exchanger was not tried first"
log_has '^Connecting to mx1.mail.test (smtpclnt' || fail "mx1 first"
log_has '^No MX records for localhost, trying direct (smtpclnt' || fail "NODATA: trying direct"
! log_has 'No MX records for nosuch.test' || fail "a missing domain tried direct"
! log_has 'No MX records for ghost.test' || fail "the ghost domain tried direct"
[ "$(log_count "^ERR Can't connect to smtp server\.")" = 2 ] || fail "two messages failed to connect"
[ -e "$inst/x3.txt" ] && [ -e "$inst/x5.txt" ] || fail "files of failed messages deleted"
local_copy x1.txt u1@mail.test "$cc" Exchangers 200

# --------------------------------------------------------------------------
echo "== gateway first, the gateway refusing: the exchangers"
settings 300 "Smtp Send Route=GATEWAYFIRST
Smtp Mail Gateway=127.0.0.5"
printf 'From: joe\r\n\r\nfallback one\r\n' | put f1.txt
mailto f1 "p@mail.test" "Gateway refused" f1.txt
session 1
sent p@mail.test f1.txt p@mail.test "" "Gateway refused" 300
log_has '^Connecting to 127.0.0.5 (smtpclnt' || fail "gateway tried first"
! log_has 'trying alternative route' || fail "'trying alternative route' logged for the way to the exchangers"
[ "$(success_log)" = f1 ] || fail "success log: $(success_log)"

echo "== direct first, the lookup failing: the gateway"
settings 400 "Smtp Send Route=DIRECTFIRST
Smtp Mail Gateway=127.0.0.1"
printf 'From: joe\r\n\r\nfallback two\r\n' | put f2.txt
mailto f2 "q@nosuch.test,r@nosuch.test" "Lookup failed" f2.txt
session 2
sent q@nosuch.test f2.txt q@nosuch.test "r@nosuch.test" "Lookup failed" 400
sent r@nosuch.test f2.txt q@nosuch.test "r@nosuch.test" "Lookup failed" 400
log_has '^ERR Connection failed, trying alternative route\.' || fail "'trying alternative route' not logged"
[ "$(postfix_connections "$pf" 127.0.0.1)" = 1 ] || fail "one connection to the gateway for both recipients"
[ "$(success_log)" = f2 ] || fail "success log: $(success_log)"

echo "PASS"
