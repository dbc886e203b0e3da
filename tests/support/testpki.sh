#!/usr/bin/env bash
# The test certificates, made on the spot with the openssl command: the one
# recipe behind the unit tests' (tests/support/testpki.h) and the
# integration scripts' (sk_make_pki in tests/integration/lib.sh).
#
#   testpki.sh DIR CN SANS
#
#   DIR/ca.pem, ca.key          the test authority (CN=Skylark Test CA)
#   DIR/other-ca.pem, .key      an authority that signed nothing a server
#                               shows but other-server.pem
#   DIR/server.pem, server.key  CN=CN, O=Skylark tests, with the
#                               subjectAltName SANS ("DNS:pop.test,IP:127.0.0.1"),
#                               signed by the test authority, valid 30 days
#   DIR/expired.pem             the same names and key, expired since a day
#   DIR/other-server.pem, .key  the same names, signed by the other authority
#
# Every certificate and key is readable by its owner only; a caller that
# hands them to a server running as someone else opens them up.
set -euo pipefail
dir=$1
cn=$2
sans=$3
mkdir -p "$dir"
cd "$dir"
umask 077
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

authority() {
  openssl req -x509 "${key[@]}" -days 30 -subj "/O=Skylark tests/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# request NAME: NAME.key and a request for the server's names.
request() {
  openssl req -new "${key[@]}" -subj "/O=Skylark tests/CN=$cn" -keyout "$1.key" -out "$1.csr" 2>/dev/null
}

# sign REQUEST AUTHORITY SERIAL DAYS OUT; a negative lifetime ends before
# it begins, so the certificate has expired.
sign() {
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$3" -days "$4" -extfile server.ext \
    -out "$5" 2>/dev/null
}

authority ca "Skylark Test CA"
authority other-ca "Skylark Other CA"
printf '%s\n' "subjectAltName=$sans" basicConstraints=CA:FALSE extendedKeyUsage=serverAuth \
  subjectKeyIdentifier=hash authorityKeyIdentifier=keyid >server.ext
request server
request other-server
sign server ca 3 30 server.pem
sign server ca 4 -1 expired.pem
sign other-server other-ca 5 30 other-server.pem
rm -f server.csr other-server.csr server.ext
