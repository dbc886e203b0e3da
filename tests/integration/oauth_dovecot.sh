#!/usr/bin/env bash
# The OAuth2 sign-in's bytes against real servers: a private dovecot whose
# POP3 logins go through its oauth2 passdb to the tests' own introspection
# service on loopback, and a private postfix whose SMTP AUTH goes to that
# dovecot. XOAUTH2 and OAUTHBEARER, one step and two (a 4 KB token), a
# refused token (the server's challenge read, its final error logged), a
# token that belongs to someone else.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/oauth
. "$here/dovecot_oauth.sh"
. "$src/tests/integration/smtp/postfix.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing"; exit 1; }
live=$build/tests/oauth_dovecot_live_test
[ -x "$live" ] || { echo "$live is not built"; exit 1; }

run=$(mktemp -d /tmp/oauth-dovecot-XXXXXX)
chmod 755 "$run"
stop_servers() { postfix_stop; dovecot_stop; }
sk_on_exit stop_servers "$run"
[ -n "${OAUTH_KEEP:-}" ] && sk_on_exit stop_servers

fail() {
  echo "FAIL: $*"
  echo "--- dovecot log"; grep -v 'http-client' "$run/dovecot/dovecot.log" 2>/dev/null | tail -30 || true
  echo "--- postfix log"; tail -20 "$run/postfix/maillog" 2>/dev/null || true
  echo "--- introspection log"; tail -10 "$run/introspect.log" 2>/dev/null || true
  exit 1
}

: >"$run/introspect.log"
sk_bg introspect python3 "$here/introspect.py" "$run/introspect.log" "$run/port" 2>"$run/introspect.err"
for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.1; done
[ -s "$run/port" ] || fail "the introspection service did not start: $(cat "$run/introspect.err")"

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice unused
dovecot_add_user "$dv" bob unused
dovecot_oauth_start "$dv" "$(cat "$run/port")" || fail "dovecot did not start"

# postfix hands SMTP AUTH to dovecot's socket.
command -v postfix >/dev/null || fail "postfix is not installed (scripts/install-deps.sh installs it)"
postfix_start "$run/postfix" 127.0.0.1 || fail "postfix did not start"
cat >>"$run/postfix/conf/main.cf" <<CF
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dv/auth-postfix
CF
postfix -c "$run/postfix/conf" reload >/dev/null 2>&1 || fail "postfix did not take the SASL settings"

# dovecot holds back every sign-in from an address that recently failed
# one (its auth penalty, up to 15 s), and postfix gives up on dovecot after
# about 10 s: each protocol's good tokens go before its refused ones, and
# dovecot starts afresh, with no penalty, for POP3.
export DOVECOT_PORT POSTFIX_PORT
"$live" --gtest_filter='*Smtp*' >"$run/out.txt" 2>&1 || { cat "$run/out.txt"; fail "the sign-ins against postfix"; }
dovecot_stop
dovecot_oauth_start "$dv" "$(cat "$run/port")" || fail "dovecot did not start again"
"$live" --gtest_filter='*Pop3*' >"$run/out.txt" 2>&1 || { cat "$run/out.txt"; fail "the sign-ins against dovecot"; }
# Every token reached the service whole (the 4 KB ones included).
grep -q '"length": 4107, "active": true' "$run/introspect.log" || fail "no 4 KB token reached the introspection service"
echo "oauth dovecot: all passed"
