#!/usr/bin/env bash
# Direct delivery against a hostile name server (dnsmasq will not forge, so
# a scripted one plays it: tests/integration/dnsmx/hostile_dns.pl) and a
# private postfix listening on 127.0.0.1 and 127.0.0.2, to see where the
# mail went.
#
# Before each true answer the name server sends forgeries that would steer
# the mail to 127.0.0.2: a wrong identifier, another question, another type,
# another source port, a forged "no such name". Its answer for evil.test
# carries an MX record and addresses for victim.test besides its own. The
# lookups must wait out the forgeries, evil.test's mail must go to its own
# exchanger (127.0.0.2) and victim.test's, after a query of its own, to
# 127.0.0.1. An exchanger at 0.0.0.0 is never used, and one on loopback only
# with `Smtp Allow Loopback Exchangers`.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtp
. "$here/postfix.sh"
. "$here/skylark.sh"

command -v postfix >/dev/null || { echo "postfix is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/dns-hostile-XXXXXX)
chmod 755 "$run"
dns_pid=
cleanup() {
  postfix_stop
  sk_stop "$dns_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

inst=$run/inst
pf=$run/postfix
smtp_install "$inst" "$build"

fail_details() {
  echo "--- queries"; cat "$run/queries" 2>/dev/null || true
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
}

postfix_start "$pf" 127.0.0.1 127.0.0.2

: >"$run/queries"
sk_bg dns_pid perl "$src/tests/integration/dnsmx/hostile_dns.pl" "$run/dnsport" "$run/queries" 2>"$run/dns.err"
for _ in $(seq 1 100); do [ -s "$run/dnsport" ] && break; sleep 0.05; done
[ -s "$run/dnsport" ] || fail "the name server did not start: $(cat "$run/dns.err")"
dns_port=$(cat "$run/dnsport")

# settings LOOPBACK(YES|NO)
settings() {
  smtp_settings "$inst" "Email Address=joe@lab.test
Smtp Send Route=DIRECT
Name Server Address=127.0.0.1:$dns_port
Smtp Client Socket=$POSTFIX_PORT
Smtp Allow Loopback Exchangers=$1"
}

script=
mailto() {  # TAG RECIPIENT
  printf 'From: joe@lab.test\r\n\r\nfor %s\r\n' "$2" >"$inst/$1.txt"
  script+="MailTo \"$1\",\"$2\",0,\"$1\",\"$inst/$1.txt\""$'\r\n'
}

before_session() {
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  script=
  rm -f "$inst/net/net.log" "$inst/net/success.log"
  postfix_clear "$pf"
  : >"$run/queries"
}
# session WANT_STATUS DELIVERIES
session() {
  sk_session "$1"
  postfix_expect "$pf" "$2"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
success_log() { tr -d '\r' <"$inst/net/success.log" 2>/dev/null | paste -sd' '; }
# The recipient a listener took mail for: the queue ids its smtpd handed
# on, and the recipients delivered under them.
took() {
  local ids
  ids=$(grep "postfix/at-$1/smtpd\[[0-9]*\]: [0-9A-F]*: client=" "$pf/maillog" | sed 's/.*: \([0-9A-F]*\): client=.*/\1/')
  for id in $ids; do grep ": $id: to=<" "$pf/maillog" | sed 's/.* to=<\([^>]*\)>.*/\1/' | head -1; done | sort | paste -sd' '
}

echo "== forged replies and records for another domain"
settings YES
mailto e1 u@evil.test
mailto e2 v@victim.test
mailto e3 w@far.test
session 2 2
[ "$(took 127.0.0.2)" = "u@evil.test" ] || fail "127.0.0.2 took: $(took 127.0.0.2)"
[ "$(took 127.0.0.1)" = "v@victim.test" ] || fail "127.0.0.1 took: $(took 127.0.0.1)"
grep -q '^MX victim.test$' "$run/queries" || fail "victim.test was not asked for"
! grep -q 'trap' "$pf/maillog" || fail "a forgery was believed"
log_has '^ERR Mail exchanger mx.far.test for far.test is at 0.0.0.0, a this-host address: no mail is sent there' ||
  fail "the exchanger at 0.0.0.0 not refused"
! log_has 'Connecting to mx.far.test' || fail "connected to 0.0.0.0"
! log_has 'Host not found' || fail "a forgery ended a lookup"
[ "$(success_log)" = "e1 e2" ] || fail "success log: $(success_log)"

echo "== an exchanger on loopback, not allowed"
settings NO
mailto n1 x@near.test
session 2 0
[ "$(postfix_connections "$pf" 127.0.0.1)" = 0 ] || fail "127.0.0.1 was connected to"
log_has '^ERR Mail exchanger mx.near.test for near.test is at 127.0.0.1, a loopback address: no mail is sent there' ||
  fail "the loopback exchanger not refused"
[ -z "$(success_log)" ] || fail "success log: $(success_log)"

echo "== an exchanger on loopback, allowed"
settings YES
mailto n2 y@near.test
session 0 1
[ "$(took 127.0.0.1)" = "y@near.test" ] || fail "127.0.0.1 took: $(took 127.0.0.1)"
[ "$(success_log)" = "n2" ] || fail "success log: $(success_log)"

echo "PASS"
