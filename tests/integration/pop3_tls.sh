#!/usr/bin/env bash
# POP3 over TLS by whole skylark sessions against a private dovecot on
# loopback that offers STLS on its POP3 port and implicit TLS on a second
# one (standing for 995), with certificates from a test authority made on
# the spot. The mail fetched over TLS, both ways, must be byte for byte what
# plain POP3 gives; the event log and the socket log must name the TLS in
# use. Then the refusals: a name the certificate does not carry, an
# authority nobody trusts, an expired certificate, and a server without
# STLS when STARTTLS is required; each ends that account with the reason
# in the log and sends nothing of the account in the clear.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"
. "$src/tests/integration/pop3tls/tls.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v openssl >/dev/null || { echo "the openssl command is missing"; exit 1; }

run=$(mktemp -d /tmp/pop3-tls-XXXXXX)
chmod 755 "$run"
sk_on_exit dovecot_stop "$run"
[ -n "${POP3_KEEP:-}" ] && sk_on_exit dovecot_stop
sk_xdg "$run"

fail_details() {
  echo "--- dovecot log"; tail -20 "$dv/dovecot.log" 2>/dev/null || true
}

pki=$run/pki
tls_make_pki "$pki" || fail "could not make the test certificates"
dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice 'alice secret'
dovecot_tls_start "$dv" "$pki/server.pem" "$pki/server.key"

inst=$run/inst
gen=$run/gen
pop3_install "$inst" "$build"
mkdir -p "$gen"

# settings SERVER PORT [extra lines]
settings() {
  local server=$1 port=$2 extra=${3:-}
  pop3_settings "$inst" "$server" "$port" alice "alice secret" "Socket Logging=POP3
Socket Log File=$inst/socket.log
Socket Timeout=20
$extra"
}

# session [STATUS]: the exit status expected (0: every account collected,
# 2: an action failed).
SK_SESSION_TIMEOUT=60
before_session() {
  rm -f "$inst/import.dat" "$inst"/spool/*
  dovecot_own "$dv"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
mail_left() { find "$dv/mail/$1/new" "$dv/mail/$1/cur" -type f | wc -l; }
# The socket log's character column, one line per transfer ("Send ..." or
# "Recv ..."): what went over the connection as the protocol saw it.
socket_text() {
  perl -ne 'if (/^\S+:\d+ - (Send|Recv)\(/) { print "\n$1 " }
            elsif (/^(?:[0-9a-f]{2} |   ){16}  (.{16})\r?$/) { print $1 }
            END { print "\n" }' "$inst/socket.log" >"$run/socket.txt"
}
# socket_has PATTERN: a line of socket_text matches (grep -q on a pipe would cut the
# writer short, which pipefail counts as a failure).
socket_has() { socket_text; grep -q -- "$1" "$run/socket.txt"; }

# The same three messages in alice's mailbox, afresh.
fill() {
  dovecot_clear_maildir "$dv" alice
  cp "$gen"/* "$dv/mail/alice/new/"
}
printf 'Subject: dots\n\n.leading dot\n..two dots\n.\nend\n' >"$gen/1000000001.M1.lab"
big=$(printf 'x%.0s' $(seq 300))
{ printf 'Subject: long and large\n\n'; for i in $(seq 2000); do printf '%s %d\n' "$big" "$i"; done; } >"$gen/1000000002.M2.lab"
printf 'Subject: 8bit\n\ncaf\351 \377\200\nlone\rcr inside\r\nno final line end' >"$gen/1000000003.M3.lab"

only_pad() {
  local pads=("$inst"/spool/pop3*.dat)
  [ ${#pads[@]} = 1 ] && [ -f "${pads[0]}" ] || fail "expected one scratchpad, found: ${pads[*]}"
  printf '%s\n' "${pads[0]}"
}

echo "== plain POP3 first: the reference"
settings 127.0.0.1 "$DOVECOT_PORT"
fill
session
cp "$(only_pad)" "$run/plain.dat"
perl "$here/expect.pl" 1 "$gen"/1000000001.M1.lab "$gen"/1000000002.M2.lab "$gen"/1000000003.M3.lab >"$run/want.dat"
cmp "$run/want.dat" "$run/plain.dat" || fail "plain scratchpad differs from the messages"
! log_has '^TLS: ' || fail "TLS without being asked"

for mode in STARTTLS IMPLICIT; do
  echo "== $mode: the same mail, byte for byte"
  port=$DOVECOT_PORT
  [ "$mode" = IMPLICIT ] && port=$DOVECOT_TLS_PORT
  settings localhost "$port" "Pop3 TLS=$mode
TLS CA File=$pki/ca.pem"
  fill
  session
  cmp "$run/plain.dat" "$(only_pad)" || fail "$mode scratchpad differs from the plain one"
  [ "$(mail_left alice)" = 0 ] || fail "mail left on the server"
  log_has '^TLS: TLSv1\.[23], [A-Z0-9_-]*, CN=localhost,O=Skylark tests (pop3clnt #' || fail "no TLS line in the event log"
  grep -Eq ' - TLS\([0-9]+\) TLSv1\.[23], .*CN=localhost' "$inst/socket.log" || fail "no TLS line in the socket log"
  grep -Eq 'PASS \*{8}\.' "$inst/socket.log" || fail "PASS not masked in the socket log"
  ! grep -q 'alice secret' "$inst/socket.log" || fail "password in the socket log"
  socket_has 'Subject: 8bit' || fail "the socket log does not show the plain text"
  if [ "$mode" = STARTTLS ]; then
    socket_has '^Send STLS\.\. *$' || fail "no STLS"
  else
    ! socket_has '^Send STLS' || fail "STLS sent on an implicit connection"
  fi
done

# refused CASE SERVER PORT MODE EXTRA LOG-PATTERN: the account ends with
# the reason in the log, nothing of it sent, the mail left where it is.
refused() {
  local what=$1 server=$2 port=$3 mode=$4 extra=$5 pattern=$6
  echo "== refused: $what"
  settings "$server" "$port" "Pop3 TLS=$mode
$extra"
  fill
  session 2
  log_has "$pattern" || fail "$what: no log line like: $pattern"
  ! socket_has '^Send USER' || fail "$what: USER sent"
  ! grep -q 'alice secret' "$inst/socket.log" || fail "$what: password sent"
  [ "$(mail_left alice)" = 3 ] || fail "$what: mail taken"
  [ ! -e "$inst/import.dat" ] || [ -z "$(perl "$here/todo.pl" "$inst/import.dat")" ] || fail "$what: something queued"
}

refused "a name the certificate does not carry" 127.0.0.1 "$DOVECOT_TLS_PORT" IMPLICIT "TLS CA File=$pki/ca.pem" \
  '^ERR TLS with pop3 server 127.0.0.1 failed: IP address mismatch (depth 0, CN=localhost,O=Skylark tests) (pop3clnt #'
refused "an authority nobody trusts" localhost "$DOVECOT_PORT" STARTTLS "TLS CA File=$pki/other-ca.pem" \
  '^ERR TLS with pop3 server localhost failed: unable to get local issuer certificate (depth 0, '
refused "the system's trust store" localhost "$DOVECOT_TLS_PORT" IMPLICIT "" \
  '^ERR TLS with pop3 server localhost failed: unable to get local issuer certificate'

echo "== TLS Verify=NO takes the certificate nobody vouches for"
settings 127.0.0.1 "$DOVECOT_TLS_PORT" "Pop3 TLS=IMPLICIT
TLS Verify=NO
TLS CA File=$pki/other-ca.pem"
fill
session
cmp "$run/plain.dat" "$(only_pad)" || fail "scratchpad differs without the check"

dovecot_stop
dovecot_tls_start "$dv" "$pki/expired.pem" "$pki/server.key"
refused "an expired certificate" localhost "$DOVECOT_TLS_PORT" IMPLICIT "TLS CA File=$pki/ca.pem" \
  '^ERR TLS with pop3 server localhost failed: certificate has expired (depth 0, CN=localhost,O=Skylark tests)'
dovecot_stop

# A dovecot without TLS at all: it answers STLS with -ERR.
dovecot_start "$dv"
refused "a server without STLS" localhost "$DOVECOT_PORT" STARTTLS "TLS CA File=$pki/ca.pem" \
  '^ERR The pop3 server does not do STLS, which Pop3 TLS=STARTTLS requires: -ERR'
dovecot_stop
echo "pop3 over TLS against dovecot: ok"
