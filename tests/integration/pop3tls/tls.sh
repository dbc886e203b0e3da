# Sourced by the POP3 TLS test and benchmark scripts, after pop3/dovecot.sh:
# certificates from a test authority made on the spot with the openssl
# command, and a private dovecot that offers STLS on its POP3 port and
# implicit TLS on a second port.
#
#   tls_make_pki DIR            DIR/ca.pem, DIR/other-ca.pem (an authority
#                               that signed nothing here), DIR/server.pem and
#                               DIR/server.key for localhost (DNS name only),
#                               DIR/expired.pem (same name and key, expired)
#   dovecot_tls_start DIR CERT KEY
#                               sets DOVECOT_PORT (plain, offers STLS),
#                               DOVECOT_TLS_PORT (implicit) and DOVECOT_PID
#   dovecot_stop                (from dovecot.sh)

tls_make_pki() {
  local dir=$1
  mkdir -p "$dir"
  (
    cd "$dir"
    local curve=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${curve[@]}" -keyout ca.key -out ca.pem -days 30 -subj "/O=Skylark tests/CN=Test CA" 2>/dev/null
    openssl req -x509 "${curve[@]}" -keyout other-ca.key -out other-ca.pem -days 30 -subj "/CN=Other CA" 2>/dev/null
    openssl req "${curve[@]}" -keyout server.key -out server.csr -subj "/O=Skylark tests/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
      -out server.pem 2>/dev/null
    # A negative lifetime: it ended a day before it began, so it has expired.
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 -extfile server.ext \
      -out expired.pem 2>/dev/null
    chmod 644 ./*.pem ./*.key
  )
  [ -s "$dir/server.pem" ] && [ -s "$dir/expired.pem" ]
}

dovecot_tls_start() {
  local dir=$1 cert=$2 key=$3
  mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/home"
  touch "$dir/passwd"
  local login_user=dovenull internal_user=dovecot
  if [ "$(id -u)" -ne 0 ]; then
    login_user=$(id -un)
    internal_user=$(id -un)
  fi
  local tries
  for tries in 1 2 3 4 5; do
    DOVECOT_PORT=$(free_port)
    DOVECOT_TLS_PORT=$(free_port)
    [ "$DOVECOT_PORT" != "$DOVECOT_TLS_PORT" ] || continue
    cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <$cert
ssl_key = <$key
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
default_login_user = $login_user
default_internal_user = $internal_user
first_valid_uid = 0
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $DOVECOT_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $DOVECOT_TLS_PORT
    ssl = yes
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
    dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null &
    DOVECOT_PID=$!
    local i
    for i in $(seq 1 100); do
      if perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$DOVECOT_TLS_PORT"; then
        return 0
      fi
      kill -0 "$DOVECOT_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$DOVECOT_PID" 2>/dev/null
    wait "$DOVECOT_PID" 2>/dev/null
  done
  echo "dovecot with TLS did not start:" >&2
  cat "$dir/dovecot.out" "$dir/dovecot.log" >&2 2>/dev/null
  return 1
}
