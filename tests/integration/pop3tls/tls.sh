# Sourced by the POP3 TLS test and benchmark scripts, after pop3/dovecot.sh:
# certificates from the test authority (sk_make_pki in lib.sh), and a
# private dovecot that offers STLS on its POP3 port and implicit TLS on a
# second port.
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

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

tls_make_pki() {
  sk_make_pki "$1" localhost DNS:localhost || return 1
  chmod 644 "$1"/*.pem "$1"/*.key
}

dovecot_tls_start() { dovecot_start "$1" "$2" "$3"; }
