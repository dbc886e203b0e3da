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
#                               dovecot_start with a certificate: sets
#                               DOVECOT_PORT (plain, offers STLS),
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

dovecot_tls_start() { dovecot_start "$1" "$2" "$3"; }
