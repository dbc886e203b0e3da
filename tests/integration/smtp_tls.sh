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
. "$smtp/dnsmasq.sh"

command -v dnsmasq >/dev/null || [ -x /usr/sbin/dnsmasq ] || { echo "dnsmasq is not installed"; exit 1; }
for tool in postfix dovecot openssl; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
done

run=$(mktemp -d /tmp/smtp-tls-XXXXXX)
chmod 755 "$run"
cleanup() {
  postfix_stop
  dovecot_stop
  dnsmasq_stop
}
sk_on_exit cleanup "$run"
[ -n "${SMTP_KEEP:-}" ] && sk_on_exit cleanup
sk_xdg "$run"

inst=$run/inst
pf=$run/postfix
dv=$run/dovecot
certs=$run/certs
gen=$run/gen
smtp_install "$inst" "$build"
mkdir -p "$gen"

fail_details() {
  echo "--- postfix log"; tail -30 "$pf/maillog" 2>/dev/null || true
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
# Mail exchangers by name: the certificate names localhost, and the
# exchanger of tls.test is reached by its address.
dnsmasq_start "$run/dns" <<CONF
local=/test/
local=/localhost/
mx-host=tls.test,localhost,10
host-record=localhost,127.0.0.1
mx-host=wrong.test,mx.wrong.test,10
host-record=mx.wrong.test,127.0.0.1
CONF

# settings PORT ID [extra lines]: the gateway route to localhost unless the
# extra lines (which come first, and the first of a key wins) say otherwise.
settings() {
  smtp_settings "$inst" "${3:-}
Default User=joe
Email Address=joe.bloggs@lab.test
Smtp Send Route=GATEWAY
Smtp Mail Gateway=localhost
Smtp Client Socket=$1
Next Message Id=$2
Timezone=+0100
Socket Logging=SMTPTX
Socket Log File=$inst/net/socket.log
Socket Timeout=20"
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

SK_SESSION_ARGS=(/sched /user=joe)
before_session() {
  printf 'Sub Script()\r\n%sEnd Sub\r\n' "$script" >"$inst/net/REPLY.EBS"
  script=
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/net.log" "$inst/net/success.log" "$inst/net/socket.log"
  postfix_clear "$pf"
}
# session COUNT [STATUS]: one session, COUNT deliveries, exit status STATUS.
session() {
  sk_session "${2:-0}"
  postfix_expect "$pf" "$1"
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

# What the socket log shows of the conversation: the printable column of
# every transfer cut to its byte count (CR LF shows as ".."), "[TLS]" where
# the handshake was done.
socket_shown() {
  tr -d '\r' <"$inst/net/socket.log" | awk '
    function flush() { if (want > 0) printf "%s", substr(bytes, 1, want); want = 0; bytes = "" }
    / - (Send|Recv)\([0-9]+,[0-9]+\)$/ { flush(); n = split($0, f, ","); want = f[n] + 0; next }
    / - TLS\([0-9]+\) / { flush(); printf "[TLS]"; next }
    length($0) == 66 { bytes = bytes substr($0, 51) }
    END { flush() }'
}

# The socket log never holds the password, plainly or encoded.
no_password_in_socket_log() {
  local b64
  [ -s "$inst/net/socket.log" ] || fail "no socket log"
  # The dump shows 16 bytes a line: the printable columns joined.
  local shown
  shown=$(socket_shown)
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

echo "== TLS from the first byte (465)"
settings "$TLS_PORT_IMPLICIT" 400 "Smtp TLS=implicit
TLS CA File=$certs/ca.pem
Smtp Pipelining=NO"
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\nover TLS\r\n..\r\n...\r\n' | put i1.txt
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\n%s\r\nend without line end' "$(head -c 30000 /dev/zero | tr '\0' z)" | put i2.txt
mailto i1 "a@one.test,b@two.test" "Implicit one" i1.txt
mailto i2 "c@three.test" "Implicit two" i2.txt
session 3
sent a@one.test i1.txt a@one.test b@two.test "Implicit one" 400
sent b@two.test i1.txt a@one.test b@two.test "Implicit one" 400
sent c@three.test i2.txt c@three.test "" "Implicit two" 401
[ "$(success_log)" = "i1 i2" ] || fail "success log: $(success_log)"
pf_log_has implicit 'TLS connection established from localhost' || fail "postfix saw no TLS"
[ "$(postfix_connections "$pf" implicit)" = 1 ] || fail "connections: $(postfix_connections "$pf" implicit)"
log_has '^TLS with localhost: TLSv1' || fail "TLS not logged"
grep -q 'TLS([0-9]*) TLSv1' "$inst/net/socket.log" || fail "TLS not in the socket log"
# The socket log shows the protocol, not the encrypted bytes.
case "$(socket_shown)" in "[TLS]220 mx.lab.test ESMTP..HELO $host..250 "*) ;; *) fail "the socket log: $(socket_shown)" ;; esac

if [ "$TLS_HAVE_465" = yes ]; then
  echo "== TLS from the first byte without a port: 465"
  settings 0 410 "Smtp TLS=IMPLICIT
TLS CA File=$certs/ca.pem"
  printf 'From: joe\r\n\r\nport 465\r\n' | put i3.txt
  mailto i3 "d@four.test" "Port 465" i3.txt
  session 1
  sent d@four.test i3.txt d@four.test "" "Port 465" 410
  pf_log_has 465 'TLS connection established from localhost' || fail "nothing came to port 465"
else
  echo "== (port 465 is in use here: the default port of implicit TLS is not tried)"
fi

echo "== STARTTLS and login (587)"
settings "$TLS_PORT_SUBMISSION" 500 "Smtp TLS=STARTTLS
TLS CA File=$certs/ca.pem
Smtp Auth User=joe
Smtp Auth Password=$stored_password"
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\nsubmitted\r\n' | put s1.txt
printf 'From: Joe <joe.bloggs@lab.test>\r\n\r\nsubmitted too\r\n' | put s2.txt
mailto s1 "a@one.test,b@two.test" "Submission one" s1.txt
mailto s2 "c@three.test" "Submission two" s2.txt
session 3
sent a@one.test s1.txt a@one.test b@two.test "Submission one" 500
sent b@two.test s1.txt a@one.test b@two.test "Submission one" 500
sent c@three.test s2.txt c@three.test "" "Submission two" 501
[ "$(success_log)" = "s1 s2" ] || fail "success log: $(success_log)"
pf_log_has submission 'sasl_method=PLAIN, sasl_username=joe' || fail "postfix saw no login"
pf_log_has submission 'TLS connection established from localhost' || fail "postfix saw no TLS"
[ "$(postfix_connections "$pf" submission)" = 1 ] || fail "connections: $(postfix_connections "$pf" submission)"
log_has '^Logged in as joe (smtpclnt' || fail "login not logged"
no_password_in_socket_log
# In order: EHLO, STARTTLS, the handshake, EHLO again, AUTH.
shown=$(socket_shown)
case "$shown" in
  *"EHLO $host.."*"250 CHUNKING..STARTTLS..220 2.0.0 Ready to start TLS..[TLS]EHLO $host.."*"250 CHUNKING..AUTH PLAIN ********..235 "*"MAIL FROM:"*) ;;
  *) fail "the dialogue in the socket log: $shown" ;;
esac

echo "== STARTTLS to a mail exchanger, its name checked though reached by address"
settings "$TLS_PORT_STARTTLS" 600 "Smtp TLS=STARTTLS
Smtp Send Route=DIRECT
Name Server Address=127.0.0.1:$DNS_PORT
Smtp Allow Loopback Exchangers=YES
TLS CA File=$certs/ca.pem"
printf 'From: joe\r\n\r\nto the exchanger\r\n' | put x1.txt
printf 'From: joe\r\n\r\nto a misnamed exchanger\r\n' | put x2.txt
mailto x1 "m@tls.test" "Exchanger" x1.txt
mailto x2 "m@wrong.test" "Misnamed exchanger" x2.txt
session 1 2
sent m@tls.test x1.txt m@tls.test "" "Exchanger" 600
pf_log_has starttls 'TLS connection established from localhost' || fail "postfix saw no TLS"
log_has '^TLS with localhost: TLSv1' || fail "TLS with the exchanger not logged"
log_has '^ERR TLS with mx.wrong.test failed: .*' || fail "the misnamed exchanger's name not checked"
[ "$(success_log)" = "x1" ] || fail "success log: $(success_log)"

echo "== failures: the run goes on, each names its reason"
# Wrong host name: the certificate names localhost, not 127.0.0.1.
settings "$TLS_PORT_IMPLICIT" 700 "Smtp TLS=IMPLICIT
Smtp Mail Gateway=127.0.0.1
TLS CA File=$certs/ca.pem"
printf 'From: joe\r\n\r\nwrong name\r\n' | put f1.txt
mailto f1 "a@one.test" "Wrong name" f1.txt
session 0 2
log_has '^ERR TLS with 127.0.0.1 failed: ' || fail "name mismatch not logged"
tr -d '\r' <"$inst/net/net.log" | grep '^ERR TLS with 127.0.0.1 failed: ' | head -1
! pf_log_has implicit 'TLS connection established' || fail "a TLS connection was established"

# An authority not trusted.
settings "$TLS_PORT_OTHER_CERT" 710 "Smtp TLS=IMPLICIT
TLS CA File=$certs/ca.pem"
printf 'From: joe\r\n\r\nunknown authority\r\n' | put f2.txt
mailto f2 "a@one.test" "Unknown authority" f2.txt
session 0 2
log_has '^ERR TLS with localhost failed: ' || fail "unknown authority not logged"
tr -d '\r' <"$inst/net/net.log" | grep '^ERR TLS with localhost failed: ' | head -1

# The same server with the check off: TLS Verify=NO.
settings "$TLS_PORT_OTHER_CERT" 720 "Smtp TLS=IMPLICIT
TLS Verify=NO
TLS CA File=$certs/ca.pem"
printf 'From: joe\r\n\r\nunchecked\r\n' | put f3.txt
mailto f3 "a@one.test" "Unchecked" f3.txt
session 1
sent a@one.test f3.txt a@one.test "" "Unchecked" 720

# STARTTLS required from a server that does not offer it: no mail in plain
# text, not even the sender's address.
settings "$TLS_PORT_PLAIN" 730 "Smtp TLS=STARTTLS"
printf 'From: joe\r\n\r\nno starttls\r\n' | put f4.txt
mailto f4 "a@one.test" "No STARTTLS" f4.txt
session 0 2
log_has '^ERR localhost does not offer STARTTLS (smtpclnt' || fail "missing STARTTLS not logged"
case "$(socket_shown)" in *"EHLO $host.."*"250 "*"QUIT.."*) ;; *) fail "no QUIT after the missing STARTTLS: $(socket_shown)" ;; esac
case "$(socket_shown)" in *"MAIL FROM"*) fail "MAIL sent without TLS" ;; esac
[ -e "$inst/f4.txt" ] || fail "the file of the unsent message went"

# A setting the sender does not know: nothing sent.
settings "$TLS_PORT_PLAIN" 740 "Smtp TLS=maybe"
printf 'From: joe\r\n\r\nbad setting\r\n' | put f5.txt
mailto f5 "a@one.test" "Bad setting" f5.txt
session 0 2
log_has '^ERR Bad Smtp TLS setting maybe: no mail is sent' || fail "bad setting not logged"
[ "$(postfix_connections "$pf" plain)" = 0 ] || fail "a connection was made"

# Last among the logins: dovecot slows down logins from an address that
# has just failed one.
echo "== a wrong password: 535"
settings "$TLS_PORT_SUBMISSION" 300 "Smtp TLS=STARTTLS
TLS CA File=$certs/ca.pem
Smtp Auth User=joe
Smtp Auth Password=wrong"
printf 'From: joe\r\n\r\nwrong password\r\n' | put w1.txt
printf 'From: joe\r\n\r\nnot tried\r\n' | put w2.txt
mailto w1 "a@one.test" "Wrong password" w1.txt
mailto w2 "b@one.test" "Not tried" w2.txt
session 0 2
log_has '^ERR 535 5.7.8 Error: authentication failed' || fail "535 not logged"
log_has '^ERR Login to localhost refused' || fail "giving up not logged"
[ "$(postfix_connections "$pf" submission)" = 1 ] || fail "connections: $(postfix_connections "$pf" submission)"
[ -z "$(success_log)" ] || fail "success log: $(success_log)"
[ -e "$inst/w1.txt" ] && [ -e "$inst/w2.txt" ] || fail "files of unsent messages went"

echo "PASS"
