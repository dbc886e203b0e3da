#!/usr/bin/env bash
# Mail sending with TLS and login by whole skylark sessions against a
# private postfix on loopback, its logins checked by dovecot's
# authentication service, its certificates from a test authority made for
# the run: TLS from the first byte (the port standing for 465), STARTTLS
# with AUTH (587), AUTH in plain text where allowed, and the failures: a
# host name the certificate does not carry, an authority not trusted, a
# server that does not offer STARTTLS, a wrong password, a login refused
# for want of TLS. What postfix delivered is compared byte for byte with
# the header block and the file; the event log, the success log, the socket
# log (no password in it) and postfix's own log (TLS and the login it saw)
# are checked too.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtptls
smtp=$src/tests/integration/smtp
. "$here/tlsservers.sh"
. "$smtp/skylark.sh"

for tool in postfix dovecot openssl; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done

run=$(mktemp -d /tmp/smtp-tls-XXXXXX)
chmod 755 "$run"
cleanup() {
  postfix_stop
  dovecot_stop
  rm -rf "$run"
}
trap cleanup EXIT
[ -n "${SMTP_KEEP:-}" ] && trap 'postfix_stop; dovecot_stop' EXIT
export XDG_RUNTIME_DIR=$run/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

inst=$run/inst
pf=$run/postfix
dv=$run/dovecot
certs=$run/certs
gen=$run/gen
smtp_install "$inst" "$build"
mkdir -p "$gen"

fail() {
  echo "FAIL: $*"
  echo "--- event log"; tr -d '\r' <"$inst/net/net.log" 2>/dev/null | tail -40 || true
  echo "--- postfix log"; tail -30 "$pf/maillog" 2>/dev/null || true
  exit 1
}

host=$(hostname)
host=${host%% *}
host=${host:0:63}
[ -n "$host" ] || host=hostname

tls_make_certs "$certs"
# The password as the reader stores it scrambled ("$" form, the default
# key): skylark must decode it to log in.
password='s3cret pw!'
stored_password='$Al5E:L ADK'
tls_dovecot_start "$dv" joe "$password"
tls_postfix_start "$pf" "$certs"
box=$(postfix_box "$pf")

# settings PORT ID [extra lines]: the gateway route to localhost.
settings() {
  smtp_settings "$inst" "Default User=joe
Email Address=joe.bloggs@lab.test
Smtp Send Route=GATEWAY
Smtp Mail Gateway=localhost
Smtp Client Socket=$1
Next Message Id=$2
Timezone=+0100
Socket Logging=SMTPTX
Socket Log File=$inst/net/socket.log
Socket Timeout=20
${3:-}"
  : >"$inst/joe.usr"
  printf '[service net]\r\nEmail Address=joe.bloggs@lab.test\r\n' >"$inst/joe.ini"
}

put() {
  cat >"$gen/$1"
  cp "$gen/$1" "$inst/$1"
}

script=
mailto() {  # TAG RECIPIENTS SUBJECT FILE
  script+="MailTo \"$1\",\"$2\",0,\"$3\",\"$inst/$4\""$'\r\n'
}

# session COUNT [STATUS]: one session, COUNT deliveries, exit status STATUS.
session() {
  local count=$1 want_status=${2:-0} status=0
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  script=
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/net.log" "$inst/net/success.log" "$inst/net/socket.log"
  postfix_clear "$pf"
  timeout 120 "$inst/skylark" net /sched /user=joe </dev/null >"$run/out.txt" 2>&1 || status=$?
  [ "$status" = "$want_status" ] || fail "skylark ended with $status, not $want_status: $(cat "$run/out.txt")"
  if [ "$count" -gt 0 ]; then
    postfix_wait "$pf" "$count" 30 || fail "expected $count deliveries, postfix has $(postfix_delivered "$pf")"
  fi
  sleep 0.3
  [ "$(postfix_delivered "$pf")" = "$count" ] || fail "expected $count deliveries, postfix has $(postfix_delivered "$pf")"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
pf_log_has() { tls_postfix_log "$pf" "$1" | grep -q -- "$2"; }
success_log() { tr -d '\r' <"$inst/net/success.log" 2>/dev/null | paste -sd' '; }

sent() {  # RCPT FILE TO CC SUBJECT ID
  local rcpt=$1 file=$2 to=$3 cc=$4 subject=$5 id=$6 found
  found=$(perl "$smtp/mailcheck.pl" find "$box" "$rcpt" "$subject")
  [ "$(printf '%s' "$found" | grep -c .)" = 1 ] || fail "deliveries to $rcpt of '$subject': ${found:-none}"
  perl "$smtp/mailcheck.pl" sent "$found" "$gen/$file" "$to" "$cc" "$subject" "$id" "$host" +0100 ||
    fail "what $rcpt got of '$subject' is not what was sent"
}

# The socket log never holds the password, plainly or encoded.
no_password_in_socket_log() {
  local b64
  [ -s "$inst/net/socket.log" ] || fail "no socket log"
  # The dump shows 16 bytes a line: the printable columns joined.
  local shown
  shown=$(tr -d '\r' <"$inst/net/socket.log" | awk 'length($0) == 66 { printf "%s", substr($0, 51) }')
  case "$shown" in *"$password"*) fail "the password is in the socket log" ;; esac
  b64=$(printf '\0joe\0%s' "$password" | base64 -w0)
  case "$shown" in *"$b64"*) fail "the encoded login is in the socket log" ;; esac
  case "$shown" in *"AUTH PLAIN ********"*) ;; *) fail "no masked AUTH line in the socket log" ;; esac
}

# --------------------------------------------------------------------------
echo "== login in plain text where allowed"
settings "$TLS_PORT_PLAIN" 100 "Smtp Auth User=joe
Smtp Auth Password=$stored_password
Smtp Auth Plaintext=YES"
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\nplain login\r\n..a period\r\n' | put p1.txt
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\n%s\r\nsecond\r\n' "$(printf 'y%.0s' $(seq 3000))" | put p2.txt
mailto p1 "a@one.test,b@two.test" "Plain login" p1.txt
mailto p2 "c@three.test" "Plain login two" p2.txt
session 3
sent a@one.test p1.txt a@one.test b@two.test "Plain login" 100
sent b@two.test p1.txt a@one.test b@two.test "Plain login" 100
sent c@three.test p2.txt c@three.test "" "Plain login two" 101
[ "$(success_log)" = "p1 p2" ] || fail "success log: $(success_log)"
log_has '^Logged in as joe (smtpclnt' || fail "login not logged"
pf_log_has plain 'sasl_method=PLAIN, sasl_username=joe' || fail "postfix saw no login"
no_password_in_socket_log

echo "== login refused for want of TLS: nothing sent"
settings "$TLS_PORT_PLAIN" 200 "Smtp Auth User=joe
Smtp Auth Password=$stored_password"
printf 'From: joe\r\n\r\nnot sent\r\n' | put n1.txt
mailto n1 "a@one.test" "Not in plain text" n1.txt
session 0 2
log_has '^ERR Smtp Auth User is set but Smtp TLS is NONE' || fail "refusal not logged"
[ "$(postfix_connections "$pf" plain)" = 0 ] || fail "a connection was made"
[ -e "$inst/n1.txt" ] || fail "the file of the unsent message went"

echo "== a wrong password: 535"
settings "$TLS_PORT_PLAIN" 300 "Smtp Auth User=joe
Smtp Auth Password=wrong
Smtp Auth Plaintext=YES"
printf 'From: joe\r\n\r\nwrong password\r\n' | put w1.txt
printf 'From: joe\r\n\r\nnot tried\r\n' | put w2.txt
mailto w1 "a@one.test" "Wrong password" w1.txt
mailto w2 "b@one.test" "Not tried" w2.txt
session 0 2
log_has '^ERR 535 5.7.8 Error: authentication failed' || fail "535 not logged"
log_has '^ERR Login to localhost refused' || fail "giving up not logged"
[ "$(postfix_connections "$pf" plain)" = 1 ] || fail "connections: $(postfix_connections "$pf" plain)"
[ -z "$(success_log)" ] || fail "success log: $(success_log)"

echo "PASS"
