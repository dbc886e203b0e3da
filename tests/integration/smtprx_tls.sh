#!/usr/bin/env bash
# STARTTLS on the SMTP receiver: offered (in the reply to EHLO) only when
# `Smtp Rx Certificate` and `Smtp Rx Key` are set. swaks sends a message
# over it; a raw client puts a command in the same packet as its STARTTLS,
# and that command must be dropped and logged, never carried out; a key
# that cannot be loaded gets 454, and the client may go on in plain text.
# The scratchpad is compared byte for byte with what was sent.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v openssl >/dev/null || { echo "openssl is not installed (scripts/install-deps.sh installs it)"; exit 1; }
perl -MIO::Socket::SSL -e1 2>/dev/null || { echo "IO::Socket::SSL is not installed (libio-socket-ssl-perl)"; exit 1; }

run=$(mktemp -d /tmp/smtprx-tls-XXXXXX)
chmod 755 "$run"
sk_on_exit rx_stop "$run"
sk_xdg "$run"

inst=$run/inst

# The receiver's certificate, from the test authority, made for this run.
sk_make_pki "$run/pki" lab.test DNS:lab.test || fail "certificates"

pop3_install "$inst" "$build"
port=$(free_port)
rx_settings "$inst" "$port" "Auto Terminate Time=600
Smtp Rx Certificate=$run/pki/server.pem
Smtp Rx Key=$run/pki/server.key"
rx_user "$inst" alice alice@lab.test

m=$run/msg
mkdir -p "$m"
printf 'From: ann@far.test\nTo: alice@lab.test\nSubject: over tls\n\n.leading dot\nsecret body' >"$m/1"
printf 'From: ann@far.test\nTo: alice@lab.test\nSubject: after a refused STARTTLS\n\nplain' >"$m/2"

rx_start "$inst"

echo "== swaks with STARTTLS required"
out=$(swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --to alice@lab.test \
  --tls --timeout 20 --data "@$m/1" 2>&1) || fail "swaks --tls: $out"
grep -q '^<-  250 STARTTLS' <<<"$out" || fail "STARTTLS not listed: $out"
grep -q '^<-  220 Ready to start TLS' <<<"$out" || fail "no 220 for STARTTLS: $out"
grep -q '^=== TLS started with cipher' <<<"$out" || fail "no TLS: $out"
grep -q '^<~  250 OK' <<<"$out" || fail "the message over TLS was not taken: $out"
grep -q '^<~  250 Welcome far.test' <<<"$out" || fail "EHLO again after the handshake: $out"
! grep -q '^<~  250 STARTTLS' <<<"$out" || fail "STARTTLS offered again inside TLS: $out"

echo "== a command in the same packet as STARTTLS"
perl -MIO::Socket::INET -MIO::Socket::SSL -e '
  my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) or die "connect: $!\n";
  $s->autoflush(1);
  sub line { my $l = <$s> // die "closed\n"; $l =~ s/\r\n$//; print "$l\n"; $l }
  1 until line() =~ /^220 /;
  print $s "EHLO evil.test\r\n";
  1 until line() =~ /^250 /;
  syswrite $s, "STARTTLS\r\nMAIL FROM:<evil\@far.test>\r\n";
  line() =~ /^220 / or die "no 220\n";
  IO::Socket::SSL->start_SSL($s, SSL_verify_mode => SSL_VERIFY_NONE) or die "handshake: $SSL_ERROR\n";
  print $s "EHLO evil.test\r\n";
  line();
  # Had the MAIL FROM sent with STARTTLS been taken, this would be 250.
  print $s "RCPT TO:<alice\@lab.test>\r\n";
  line();
  print $s "QUIT\r\n";
  line();' "$port" >"$run/inject.out" 2>&1 || fail "raw TLS client: $(cat "$run/inject.out")"
grep -q '^503 Bad sequence of commands' "$run/inject.out" || fail "the injected command was carried out: $(cat "$run/inject.out")"
grep -q '^221 ' "$run/inject.out" || fail "no QUIT over TLS: $(cat "$run/inject.out")"

echo "== STARTTLS with a key that cannot be loaded: 454, plain text goes on"
kill -TERM "$RX_PID"
rx_wait 60 || true
log=$(rx_log "$inst")
grep -q '^ERR Discarded 27 bytes the client sent before the TLS handshake (smtpsrvr #' <<<"$log" ||
  fail "the dropped command was not logged"
! grep -q 'Mail from evil' <<<"$log" || fail "the injected MAIL FROM was read"
[ "$(grep -c '^TLS with the client: TLSv1\.[23], [A-Z0-9_]*, no certificate (smtpsrvr #' <<<"$log")" = 2 ] ||
  fail "TLS lines: $(grep TLS <<<"$log")"
# The key's file is replaced by one that is not a key.
cp "$inst/HOLLIBAR.INI" "$run/ini.keep"
echo "not a key" >"$run/bad.key"
sed -i "s|^Smtp Rx Key=.*|Smtp Rx Key=$run/bad.key|" "$inst/HOLLIBAR.INI"
records_before=$(rx_records "$inst")
pad_tls=$(rx_pad "$inst" alice)
cp "$pad_tls" "$run/pad1"
rx_start "$inst"
out=$(swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --to alice@lab.test \
  --tls-optional --timeout 20 --data "@$m/2" 2>&1) || fail "swaks --tls-optional: $out"
grep -q '^<\*\* 454 TLS not available due to temporary reason' <<<"$out" || fail "no 454: $out"
grep -q '^<-  250 OK' <<<"$out" || fail "plain text after the 454: $out"
kill -TERM "$RX_PID"
rx_wait 60 || true

echo "== scratchpads and log"
perl "$here/pad.pl" expect "1:$m/1" >"$run/want1"
cmp "$run/want1" "$run/pad1" || fail "the message sent over TLS differs"
perl "$here/pad.pl" expect "1:$m/2" >"$run/want2"
cmp "$run/want2" "$(rx_pad "$inst" alice)" || fail "the message sent after the 454 differs"
log=$(tr -d '\r' <"$inst/net/net.log")
grep -q "^ERR Can't offer TLS: " <<<"$log" || fail "no line for the key"
echo "smtprx_tls: ok"
