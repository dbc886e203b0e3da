#!/usr/bin/env bash
# OAuth2 sign-in by whole skylark sessions against real servers on
# loopback: a private dovecot whose POP3 logins go through its oauth2
# passdb to the tests' introspection service, with STLS and implicit TLS,
# and a private postfix whose SMTP AUTH goes to that dovecot, with STARTTLS
# and TLS from the first byte (smtps). Tokens come from a token command and
# from a grant stored by skylark --oauth-login and refreshed in the session
# against the scripted provider (HTTPS with the test authority). Mail is
# collected with XOAUTH2 and OAUTHBEARER and sent with both; a 4 KB token
# goes through; a refused token and a revoked grant end the session with
# exit status 2 and the reason in the event log. No token reaches the event
# log or the socket log.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/oauth
. "$here/dovecot_oauth.sh"
. "$src/tests/integration/smtp/postfix.sh"

for tool in dovecot postfix python3 openssl; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done

run=$(mktemp -d /tmp/oauth-sessions-XXXXXX)
chmod 755 "$run"
stop_servers() { postfix_stop; dovecot_stop; }
sk_on_exit stop_servers "$run"
[ -n "${OAUTH_KEEP:-}" ] && sk_on_exit stop_servers
sk_xdg "$run"
# The provider is on loopback: no proxy of the machine's may stand between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=localhost,127.0.0.1

inst=$run/inst
dv=$run/dovecot
pf=$run/postfix
pki=$run/pki
fail_details() {
  echo "--- output"; cat "$run/out.txt" 2>/dev/null || true
  echo "--- dovecot log"; grep -v 'http-client' "$dv/dovecot.log" 2>/dev/null | tail -20 || true
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
  echo "--- provider log"; tail -5 "$run/provider.log" 2>/dev/null || true
}

# Certificates for localhost; postfix reads the key as its own group.
sk_make_pki "$pki" localhost DNS:localhost || fail "could not make the test certificates"
chmod 644 "$pki"/*.pem
chmod 640 "$pki"/*.key
chgrp postfix "$pki"/*.key

: >"$run/introspect.log"
sk_bg introspect python3 "$here/introspect.py" "$run/introspect.log" "$run/iport" 2>"$run/introspect.err"
: >"$run/provider.log"
echo '{}' >"$run/script.json"
sk_bg provider python3 "$here/provider.py" "$pki/server.pem" "$pki/server.key" "$run/script.json" \
  "$run/provider.log" "$run/pport" 2>"$run/provider.err"
for _ in $(seq 100); do [ -s "$run/iport" ] && [ -s "$run/pport" ] && break; sleep 0.1; done
[ -s "$run/iport" ] || fail "the introspection service did not start: $(cat "$run/introspect.err")"
[ -s "$run/pport" ] || fail "the provider did not start: $(cat "$run/provider.err")"
purl=https://localhost:$(cat "$run/pport")

mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice unused
dovecot_add_user "$dv" bob unused
dovecot_oauth_start "$dv" "$(cat "$run/iport")" "$pki/server.pem" "$pki/server.key" || fail "dovecot did not start"

# postfix: STARTTLS required and AUTH only over it on one port, TLS from
# the first byte on another; on both only a signed-in client may send.
postfix_start "$pf" 127.0.0.1 || fail "postfix did not start"
STARTTLS_PORT=$(free_port)
SMTPS_PORT=$(free_port)
cat >>"$pf/conf/main.cf" <<CF
smtpd_tls_cert_file = $pki/server.pem
smtpd_tls_key_file = $pki/server.key
smtpd_tls_loglevel = 1
smtpd_tls_received_header = no
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dv/auth-postfix
smtpd_sasl_auth_enable = yes
CF
auth_only="-o smtpd_recipient_restrictions=permit_sasl_authenticated,reject"
printf 'tlsmgr unix - - n 1000? 1 tlsmgr\n' >>"$pf/conf/master.cf"
cat >>"$pf/conf/master.cf" <<CF
127.0.0.1:$STARTTLS_PORT inet n - n - - smtpd
  -o syslog_name=postfix/at-starttls -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes $auth_only
127.0.0.1:$SMTPS_PORT inet n - n - - smtpd
  -o syslog_name=postfix/at-smtps -o smtpd_tls_wrappermode=yes $auth_only
CF
postfix -c "$pf/conf" reload >/dev/null 2>&1 || fail "postfix did not take the TLS and SASL settings"
for _ in $(seq 150); do
  postfix_port_open 127.0.0.1 "$STARTTLS_PORT" && postfix_port_open 127.0.0.1 "$SMTPS_PORT" && break
  sleep 0.1
done
postfix_port_open 127.0.0.1 "$SMTPS_PORT" || fail "postfix's TLS listeners did not open"

pop3_install "$inst" "$build"
: >"$inst/alice.usr"
printf '[service net]\r\nEmail Address=alice@lab.test\r\n' >"$inst/alice.ini"

# settings [lines]: the lines first (the first of a key wins), then what
# every session here shares: the provider, the test authority, the logs.
settings() {
  cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
${1:-}
Auto Terminate Time=0
Smtp Rx Enabled=NO
Nntp Enabled=NO
Default User=alice
Email Address=alice@lab.test
Spool Path=$inst/spool/
TLS CA File=$pki/ca.pem
Socket Logging=POP3,SMTPTX
Socket Log File=$inst/net/socket.log
Socket Timeout=20
OAuth Device URL=$purl/device
OAuth Token URL=$purl/token
OAuth Client Id=skylark-test
OAuth Scope=offline_access mail
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}
# pop3 TLS-MODE PORT METHOD [lines]: a session that only collects alice's mail.
pop3() {
  settings "Pop3 Server=localhost
Pop Socket=$2
Pop3 Username=alice
Pop3 Password=unused
Pop3 TLS=$1
Pop3 Auth=$3
${4:-}"
}
# smtp TLS-MODE PORT METHOD [lines]: a session that only sends, through postfix.
smtp() {
  settings "Pop3 Enabled=NO
Smtp Send Route=GATEWAY
Smtp Mail Gateway=localhost
Smtp Client Socket=$2
Smtp TLS=$1
Smtp Auth User=alice
Smtp Auth=$3
${4:-}"
}
# Tokens of a command: "good-alice-..." is alice's for the introspection
# service, anything else is refused.
token_command() {
  printf '%s\n' "$1" >"$run/token"
  printf 'Pop3 Token Command=cat %s\nSmtp Token Command=cat %s\n' "$run/token" "$run/token"
}
pad=$(printf 'A%.0s' $(seq 4096))

script=
mailto() {  # TAG RECIPIENT SUBJECT
  printf 'Subject: %s\r\n\r\nsent with a token\r\n' "$3" >"$inst/$1.txt"
  script+="MailTo \"$1\",\"$2\",0,\"$3\",\"$inst/$1.txt\""$'\r\n'
}
SK_SESSION_ARGS=(/sched /user=alice)
SK_SESSION_TIMEOUT=90
before_session() {
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  script=
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/net.log" "$inst/net/success.log" "$inst/net/socket.log"
  postfix_clear "$pf"
  dovecot_own "$dv"
}
log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
# What the socket log shows of the conversation: the printable column of
# every transfer cut to its byte count (CR LF shows as "..").
socket_shown() {
  tr -d '\r' <"$inst/net/socket.log" | awk '
    function flush() { if (want > 0) printf "%s", substr(bytes, 1, want); want = 0; bytes = "" }
    / - (Send|Recv)\([0-9]+,[0-9]+\)$/ { flush(); n = split($0, f, ","); want = f[n] + 0; next }
    length($0) == 66 { bytes = bytes substr($0, 51) }
    END { flush() }' >"$run/shown.txt"
}
# No token in either log, and the AUTH response masked.
no_token_in_logs() {
  socket_shown
  grep -q -- "AUTH $1" "$run/shown.txt" || fail "no AUTH $1 in the socket log"
  grep -q -- '\*\*\*\*\*\*\*\*' "$run/shown.txt" || fail "no masked response in the socket log"
  # Nor the start of either response (base64 of "user=alic", "n,a=alic").
  ! grep -q -e 'good-alice' -e 'bad-alice' -e dXNlcj1hbGlj -e bixhPWFsaWNl -e AAAAAAAAAAAAAAAA "$run/shown.txt" \
    "$inst/net/net.log" ||
    fail "a token in the logs"
}
fill() {
  dovecot_clear_maildir "$dv" alice
  printf 'Subject: %s\n\ncollected with a token\n' "$1" >"$dv/mail/alice/new/1000000001.M1.lab"
}
collected() {
  log_has '^1 message collected (pop3clnt #' || fail "no mail collected"
  grep -q "Subject: $1" "$inst"/spool/pop3*.dat || fail "the scratchpad lacks the message"
}
delivered() {
  postfix_expect "$pf" 1
  grep -rq "Subject: $1" "$pf/mail/box" || fail "postfix did not deliver '$1'"
}

# The stored grant: signed in once with the device flow; its access token
# has under a minute to live, so each session refreshes it, and the
# provider rotates the refresh token every time.
grant=$inst/oauth/net,alice.grant
grant_login() {
  printf '{"device_polls": ["granted"], "interval": 1, "token_prefix": "good-alice-", "token_pad": %s, "token_life": 30}\n' \
    "${1:-0}" >"$run/script.json"
  pop3 IMPLICIT "$DOVECOT_TLS_PORT" XOAUTH2
  timeout 60 "$inst/skylark" --oauth-login net alice "/ini=$inst/HOLLIBAR.INI" </dev/null >"$run/out.txt" 2>&1 ||
    fail "--oauth-login failed: $(cat "$run/out.txt")"
  [ -s "$grant" ] || fail "no grant stored"
}
refresh_token() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["refresh_token"])' "$grant"; }
refreshes() { grep -c '"answer": "refreshed"' "$run/provider.log" || true; }

# dovecot holds back every sign-in from an address that recently failed one
# (its auth penalty), and postfix gives up on dovecot sooner: each
# protocol's good tokens go before its refused ones, and dovecot starts
# afresh for POP3.
echo "== SMTP, XOAUTH2 over STARTTLS, a 4 KB token from a command (two steps)"
tok=good-alice-cmd-$pad
smtp STARTTLS "$STARTTLS_PORT" XOAUTH2 "$(token_command "$tok")"
mailto one bob@lab.test "xoauth2 starttls"
session 0
delivered "xoauth2 starttls"
log_has '^Logged in as alice (smtpclnt #' || fail "no login in the event log"
grep -q 'postfix/at-starttls/smtpd.*sasl_method=XOAUTH2, sasl_username=alice' "$pf/maillog" ||
  fail "postfix did not see the XOAUTH2 login"
no_token_in_logs XOAUTH2
# The mechanism alone, the empty challenge, then the masked response.
grep -q 'AUTH XOAUTH2\.\.334 \.\.\*\*\*\*\*\*\*\*\.\.235 ' "$run/shown.txt" || fail "a 4 KB token did not go in two steps"
grep -q "\"length\": ${#tok}, \"active\": true" "$run/introspect.log" ||
  fail "the 4 KB token did not reach the introspection service whole"

echo "== SMTP, OAUTHBEARER over smtps, the stored grant refreshed (one step)"
grant_login
before=$(refresh_token)
smtp IMPLICIT "$SMTPS_PORT" OAUTHBEARER
mailto two bob@lab.test "oauthbearer smtps"
session 0
delivered "oauthbearer smtps"
grep -q 'postfix/at-smtps/smtpd.*sasl_method=OAUTHBEARER, sasl_username=alice' "$pf/maillog" ||
  fail "postfix did not see the OAUTHBEARER login"
[ "$(refreshes)" = 1 ] || fail "$(refreshes) refreshes, not 1"
[ "$(refresh_token)" != "$before" ] || fail "the rotated refresh token was not saved"
no_token_in_logs OAUTHBEARER
grep -q 'AUTH OAUTHBEARER \*\*\*\*\*\*\*\*\.\.235 ' "$run/shown.txt" || fail "a short token did not go in one step"

echo "== SMTP, a refused token: exit 2, the error in the event log"
smtp IMPLICIT "$SMTPS_PORT" XOAUTH2 "$(token_command "bad-alice-$pad")"
mailto three bob@lab.test "refused"
session 2
postfix_expect "$pf" 0
log_has '^ERR XOAUTH2 sign-in refused: 535 5\.7\.8 .*(status 401' || fail "no refusal with its challenge in the event log"
[ -e "$inst/three.txt" ] || fail "the refused message's file is gone"
no_token_in_logs XOAUTH2

dovecot_stop
dovecot_oauth_start "$dv" "$(cat "$run/iport")" "$pki/server.pem" "$pki/server.key" || fail "dovecot did not start again"

for way in "STARTTLS XOAUTH2 command" "IMPLICIT OAUTHBEARER command" "STARTTLS OAUTHBEARER grant" \
  "IMPLICIT XOAUTH2 grant"; do
  read -r mode method source <<<"$way"
  echo "== POP3, $method over $mode, the token from the $source"
  port=$DOVECOT_PORT
  [ "$mode" = IMPLICIT ] && port=$DOVECOT_TLS_PORT
  if [ "$source" = command ]; then
    pop3 "$mode" "$port" "$method" "$(token_command "good-alice-cmd-$pad")"
  else
    grant_login 4000
    before=$(refreshes)
    pop3 "$mode" "$port" "$method"
  fi
  fill "$method $mode $source"
  session 0
  collected "$method $mode $source"
  [ -z "$(find "$dv/mail/alice/new" "$dv/mail/alice/cur" -type f)" ] || fail "the mail was left on the server"
  no_token_in_logs "$method"
  if [ "$mode" = STARTTLS ]; then grep -q 'STLS\.\.' "$run/shown.txt" || fail "no STLS"; fi
  # Two steps always: the mechanism alone, then the masked response.
  grep -q "AUTH $method\.\.+ *\.\.\*\*\*\*\*\*\*\*\.\.+OK" "$run/shown.txt" || fail "POP3 did not sign in in two steps"
  [ "$source" = command ] || [ "$(refreshes)" = $((before + 1)) ] || fail "the grant was not refreshed"
done

echo "== POP3, a revoked grant: exit 2, sign in again"
printf '{"revoked": ["%s"], "token_prefix": "good-alice-"}\n' "$(refresh_token)" >"$run/script.json"
# Its cached access token is about to expire: the session must ask.
pop3 IMPLICIT "$DOVECOT_TLS_PORT" XOAUTH2
fill "revoked"
session 2
log_has '^ERR No OAuth2 token for alice: the OAuth2 sign-in for alice has expired or was revoked .*: sign in again with skylark --oauth-login net alice (pop3clnt #' ||
  fail "no sign-in hint in the event log"
[ -n "$(find "$dv/mail/alice/new" -type f)" ] || fail "mail was collected without a token"

echo "== POP3, a refused token: exit 2, the error in the event log"
pop3 STARTTLS "$DOVECOT_PORT" OAUTHBEARER "$(token_command "bad-alice-$pad")"
fill "refused"
session 2
log_has '^ERR OAUTHBEARER sign-in refused: -ERR \[AUTH\] Authentication failed\. (status invalid_token' ||
  fail "no refusal with its challenge in the event log"
[ -n "$(find "$dv/mail/alice/new" -type f)" ] || fail "mail was collected with a refused token"
no_token_in_logs OAUTHBEARER

echo "== POP3, two accounts in one run: alice by password, bob by OAuth2 as his user file says"
dovecot_stop
DOVECOT_OAUTH_PASSWORDS=yes dovecot_oauth_start "$dv" "$(cat "$run/iport")" "$pki/server.pem" "$pki/server.key" ||
  fail "dovecot did not start with passwords"
# bob's own account chooses XOAUTH2 (the service's stays PASSWORD), with
# the grant he signed in for under the account name his file gives.
: >"$inst/bob.usr"
printf '[service net]\r\nPop Account=bob\r\nPop3 Auth=XOAUTH2\r\n' >"$inst/bob.ini"
pop3 IMPLICIT "$DOVECOT_TLS_PORT" PASSWORD
printf '{"device_polls": ["granted"], "interval": 1, "token_prefix": "good-bob-", "token_life": 30}\n' >"$run/script.json"
timeout 60 "$inst/skylark" --oauth-login net bob "/ini=$inst/HOLLIBAR.INI" </dev/null >"$run/out.txt" 2>&1 ||
  fail "--oauth-login for bob failed: $(cat "$run/out.txt")"
[ -s "$inst/oauth/net,bob.grant" ] || fail "no grant stored for bob"
fill "alice by password"
dovecot_clear_maildir "$dv" bob
printf 'Subject: bob by token\n\ncollected with a token\n' >"$dv/mail/bob/new/1000000002.M1.lab"
session 0
log_has '^Connecting to localhost, account alice (pop3clnt #' || fail "alice's account was not served"
log_has '^Connecting to localhost, account bob (pop3clnt #' || fail "bob's account was not served"
[ "$(tr -d '\r' <"$inst/net/net.log" | grep -c '^1 message collected (pop3clnt #')" = 2 ] || fail "not both collected"
grep -q "Subject: alice by password" "$inst"/spool/pop3*.dat || fail "alice's message is not in a scratchpad"
grep -q "Subject: bob by token" "$inst"/spool/pop3*.dat || fail "bob's message is not in a scratchpad"
[ -z "$(find "$dv/mail/alice/new" "$dv/mail/alice/cur" "$dv/mail/bob/new" "$dv/mail/bob/cur" -type f)" ] ||
  fail "mail was left on the server"
socket_shown
grep -q 'USER alice\.\.+OK.*PASS \*\*\*\*\*\*\*\*' "$run/shown.txt" || fail "alice did not sign in with her password"
grep -q 'AUTH XOAUTH2\.\.+ *\.\.\*\*\*\*\*\*\*\*\.\.+OK' "$run/shown.txt" || fail "bob did not sign in with XOAUTH2"
! grep -q -e 'good-bob' -e unused "$run/shown.txt" "$inst/net/net.log" || fail "a secret in the logs"

echo "oauth sessions: all passed"
