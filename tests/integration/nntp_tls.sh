#!/usr/bin/env bash
# NNTP over TLS against INN's own nnrpd on loopback, with certificates from a
# test authority made on the spot: STARTTLS on one nnrpd, TLS from the first
# byte (nnrpd -S) on another; a post and the newsgroup list over each, read
# back from INN. Then the refusals: a name the certificate does not carry,
# an authority the session does not trust, an expired certificate, and
# STARTTLS required from a server that does not offer it (innd's plain
# port, whose nnrpd has no certificate).
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/nntp
. "$here/inn.sh"
. "$src/tests/integration/pop3tls/tls.sh"

[ -x "$INN_BIN/innd" ] || { echo "inn2 is not installed"; exit 1; }
command -v openssl >/dev/null || { echo "the openssl command is missing"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "INN runs as the news user: needs root"; exit 77; fi
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/nntp-tls-XXXXXX)
chmod 755 "$run"
tls_pids=()
cleanup() {
  local p
  for p in "${tls_pids[@]}"; do sk_stop "$p"; done
  inn_stop
}
sk_on_exit cleanup "$run"
sk_xdg "$run"
export TZ=UTC

inn=$run/inn
inst=$run/inst
pki=$run/pki
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

fail_details() {
  echo "--- nnrpd"; cat "$run"/nnrpd-*.out 2>/dev/null | tail -20 || true
}

inn_start "$inn"
tls_make_pki "$pki" || fail "certificates"

# nnrpd_tls CERT [-S]: a standalone nnrpd, as the news user, that takes TLS
# with CERT (and the server key); with -S from the first byte. Its port in
# tls_port. (Not in a subshell: its pid must reach tls_pids.)
nnrpd_tls() {
  local cert=$1 implicit=${2:-} port conf
  port=$(inn_free_port)
  conf=$run/inn-$port.conf
  cp "$inn/etc/inn.conf" "$conf"
  # nnrpd takes a key only its own user may read.
  cp "$pki/server.key" "$run/nnrpd.key"
  chown news:news "$run/nnrpd.key"
  chmod 600 "$run/nnrpd.key"
  printf 'tlscertfile:    %s\ntlskeyfile:     %s\ntlscafile:      %s\n' "$cert" "$run/nnrpd.key" "$pki/ca.pem" >>"$conf"
  chown news:news "$conf"
  local pid
  INNCONF=$conf sk_bg pid setpriv --reuid=news --regid=news --init-groups \
    "$INN_BIN/nnrpd" -D -f $implicit -b 127.0.0.1 -p "$port" >"$run/nnrpd-$port.out" 2>&1 </dev/null
  tls_pids+=("$pid")
  local i
  for i in $(seq 1 100); do
    inn_listening "$port" && { tls_port=$port; return 0; }
    sleep 0.1
  done
  cat "$run/nnrpd-$port.out" >&2
  return 1
}
nnrpd_tls "$pki/server.pem" || fail "nnrpd with STARTTLS did not start"
starttls_port=$tls_port
nnrpd_tls "$pki/server.pem" -S || fail "nnrpd with TLS on connect did not start"
implicit_port=$tls_port
nnrpd_tls "$pki/expired.pem" -S || fail "nnrpd with the expired certificate did not start"
expired_port=$tls_port

# settings PORT [extra lines]
settings() {
  local port=$1 extra=${2:-}
  cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
$extra
Auto Terminate Time=1
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Server=localhost
Nntp Socket=$port
Spool Path=$inst/spool/
Organization=Skylark Test Lab
Timezone=+0000
Socket Logging=NNTPPOST NNTPGROUPS
Socket Log File=$inst/net/socket.log
Socket Timeout=30
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}
script() {
  { printf 'Sub Script()\r\n'; printf '%s\r\n' "$@"; printf 'End Sub\r\n'; } >"$inst/net/REPLY.EBS"
}
# session [STATUS]: one session, which must end with STATUS; without /sched
# it prints its final rows.
SK_SESSION_ARGS=(/user=newsreader)
before_session() { rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/success.log" "$inst/net/socket.log"; }
log() { tr -d '\r' <"$inst/net/net.log"; }
success() { tr -d '\r' <"$inst/net/success.log" 2>/dev/null | sort | tr '\n' ' '; }

n=0
for mode in STARTTLS IMPLICIT; do
  port=$starttls_port
  [ "$mode" = IMPLICIT ] && port=$implicit_port
  n=$((n + 1))
  echo "== $mode: a post and the newsgroup list"
  printf 'From: ano@lab.test\r\n\r\nOver %s, number %s.\r\n' "$mode" "$n" >"$inst/post$n.txt"
  settings "$port" "Nntp TLS=$mode
TLS CA File=$pki/ca.pem"
  script "Say \"p$n\",\"local.test\",\"\",0,\"TLS $mode\",\"$inst/post$n.txt\"" \
    "RefreshNewsgroups \"l$n\",\"$inst/groups.lst\""
  session 0
  [ "$(success)" = "l$n p$n " ] || fail "$mode: success log: $(success)"
  log | grep -q '^TLS: TLSv1\.[23], .*CN=localhost' || fail "$mode: no TLS line"
  # Socket logging starts with the first command it names: with STARTTLS
  # the handshake comes after that, so its line is there too.
  if [ "$mode" = STARTTLS ]; then
    grep -q 'TLS(' "$inst/net/socket.log" || fail "$mode: no TLS line in the socket log"
  fi
  # The socket log shows the conversation in plain text.
  grep -q 'POST' "$inst/net/socket.log" || fail "$mode: the socket log shows no POST"
  sed 's/$/\r/' "$inn/db/active" | cmp - "$inst/groups.lst" || fail "$mode: the list differs from INN's active file"
  found=
  for i in $(seq 50); do
    if grep -rqs "Over $mode, number $n\." "$inn/spool/articles/local/test/"; then found=1; break; fi
    sleep 0.1
  done
  [ -n "$found" ] || fail "$mode: the post never reached INN"
done

# refused NAME PORT SETTINGS WANT-IN-LOG WANT-ROW
refused() {
  local name=$1 port=$2 extra=$3 reason=$4 row=$5
  echo "== refused: $name"
  settings "$port" "$extra"
  script "RefreshNewsgroups \"r1\",\"$inst/refused.lst\""
  session 2
  log | grep -q "$reason" || fail "$name: log has no \"$reason\""
  grep -q -- "$row" "$run/out.txt" || fail "$name: row: $(cat "$run/out.txt")"
  [ ! -e "$inst/refused.lst" ] || fail "$name: a list was written"
  ! grep -q 'LIST' "$inst/net/socket.log" 2>/dev/null || fail "$name: LIST was sent"
}
refused "a name the certificate does not carry" "$implicit_port" \
  "Nntp TLS=IMPLICIT
Nntp Server=127.0.0.1
TLS CA File=$pki/ca.pem" "^ERR TLS with nntp server 127.0.0.1 failed: .*mismatch" "TLS: name mismatch"
refused "an authority not trusted" "$implicit_port" \
  "Nntp TLS=IMPLICIT
TLS CA File=$pki/other-ca.pem" "^ERR TLS with nntp server localhost failed: \(unable to get local issuer certificate\|self-signed certificate in certificate chain\)" \
  "TLS: unknown issuer"
refused "an expired certificate" "$expired_port" \
  "Nntp TLS=IMPLICIT
TLS CA File=$pki/ca.pem" "^ERR TLS with nntp server localhost failed: certificate has expired" \
  "TLS: certificate expired"
refused "STARTTLS required, not offered" "$INN_PORT" \
  "Nntp TLS=STARTTLS
TLS CA File=$pki/ca.pem" "^ERR The nntp server does not do STARTTLS, which Nntp TLS=STARTTLS requires" \
  "server refused STARTTLS"

echo "== TLS Verify=NO takes the name it was refused for"
settings "$implicit_port" "Nntp TLS=IMPLICIT
Nntp Server=127.0.0.1
TLS Verify=NO"
script "RefreshNewsgroups \"v1\",\"$inst/verify.lst\""
session 0
[ -s "$inst/verify.lst" ] || fail "no list without verification"
echo "nntp_tls: ok"
