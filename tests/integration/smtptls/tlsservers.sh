# Sourced by the SMTP TLS test: certificates from the test authority,
# dovecot serving only its authentication socket (postfix's SASL), and a
# private postfix with four listeners on 127.0.0.1, each at its own
# free port:
#
#   TLS_PORT_PLAIN       no STARTTLS offered; AUTH offered in plain text
#   TLS_PORT_IMPLICIT    TLS from the first byte (the port standing for 465)
#   TLS_PORT_SUBMISSION  STARTTLS required before anything, AUTH only over
#                        TLS and required for every recipient (587)
#   TLS_PORT_OTHER_CERT  TLS from the first byte with a certificate from
#                        another authority
#   TLS_PORT_STARTTLS    STARTTLS offered, no login (a mail exchanger)
#   465 itself           TLS from the first byte, only when nothing listens
#                        there already (TLS_HAVE_465=yes): the port taken
#                        when none is set
#
#   tls_make_certs DIR             DIR/ca.pem, DIR/other-ca.pem, and the
#                                  server's keys and certificates (sk_make_pki)
#   tls_dovecot_start DIR USER PW  sets TLS_AUTH_SOCKET, DOVECOT_PID
#   tls_postfix_start DIR CERTS    sets the ports and POSTFIX_PID, POSTFIX_DIR
#
# Stopping is dovecot_stop and postfix_stop, by process id.

here_tls=$(dirname "${BASH_SOURCE[0]}")
. "$here_tls/../lib.sh"
. "$here_tls/../smtp/postfix.sh"

# The certificates are for localhost only; postfix reads the keys as its
# own group.
tls_make_certs() {
  local dir=$1
  sk_make_pki "$dir" localhost DNS:localhost || return 1
  chmod 644 "$dir"/*.pem
  chmod 640 "$dir"/*.key
  chgrp postfix "$dir"/*.key
}

tls_dovecot_start() {
  local dir=$1 user=$2 pass=$3
  mkdir -p "$dir/run" "$dir/state"
  printf '%s:{PLAIN}%s:%d:%d::%s::\n' "$user" "$pass" "$(id -u postfix)" "$(id -g postfix)" "$dir" >"$dir/passwd"
  TLS_AUTH_SOCKET=$dir/run/auth-postfix
  cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
service auth {
  unix_listener $TLS_AUTH_SOCKET {
    mode = 0666
  }
}
CONF
  sk_bg DOVECOT_PID dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null
  local i
  for i in $(seq 1 100); do
    [ -S "$TLS_AUTH_SOCKET" ] && return 0
    kill -0 "$DOVECOT_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "dovecot did not start:" >&2
  cat "$dir/dovecot.out" "$dir/dovecot.log" >&2 2>/dev/null
  return 1
}

# The listeners added to the configuration postfix.sh writes (one port,
# 127.0.0.1 only, plain: it stands for the gateway without TLS, and is the
# one postfix_start's caller would use).
tls_postfix_listeners() {
  local conf=$1/conf certs=$2
  cat >>"$conf/main.cf" <<CF
smtpd_tls_cert_file = $certs/server.pem
smtpd_tls_key_file = $certs/server.key
smtpd_tls_security_level = none
smtpd_tls_loglevel = 1
smtpd_sasl_type = dovecot
smtpd_sasl_path = $TLS_AUTH_SOCKET
smtpd_sasl_auth_enable = no
smtpd_tls_received_header = no
CF
  printf 'tlsmgr unix - - n 1000? 1 tlsmgr\n' >>"$conf/master.cf"
  local auth_only="-o smtpd_sasl_auth_enable=yes -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject"
  cat >>"$conf/master.cf" <<CF
127.0.0.1:$TLS_PORT_PLAIN inet n - n - - smtpd
  -o syslog_name=postfix/at-plain $auth_only
127.0.0.1:$TLS_PORT_IMPLICIT inet n - n - - smtpd
  -o syslog_name=postfix/at-implicit -o smtpd_tls_wrappermode=yes
127.0.0.1:$TLS_PORT_SUBMISSION inet n - n - - smtpd
  -o syslog_name=postfix/at-submission -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes $auth_only
127.0.0.1:$TLS_PORT_STARTTLS inet n - n - - smtpd
  -o syslog_name=postfix/at-starttls -o smtpd_tls_security_level=may
$(if [ "$TLS_HAVE_465" = yes ]; then
  printf '127.0.0.1:465 inet n - n - - smtpd\n  -o syslog_name=postfix/at-465 -o smtpd_tls_wrappermode=yes\n'
fi)
127.0.0.1:$TLS_PORT_OTHER_CERT inet n - n - - smtpd
  -o syslog_name=postfix/at-other -o smtpd_tls_wrappermode=yes
  -o smtpd_tls_cert_file=$certs/other-server.pem -o smtpd_tls_key_file=$certs/other-server.key
CF
}

tls_postfix_start() {
  local dir=$1 certs=$2 tries i
  mkdir -p "$dir"
  TLS_HAVE_465=no
  if [ "$(id -u)" -eq 0 ] && ! postfix_port_open 127.0.0.1 465; then TLS_HAVE_465=yes; fi
  for tries in 1 2 3 4 5; do
    POSTFIX_PORT=$(free_port)
    TLS_PORT_PLAIN=$(free_port)
    TLS_PORT_IMPLICIT=$(free_port)
    TLS_PORT_SUBMISSION=$(free_port)
    TLS_PORT_OTHER_CERT=$(free_port)
    TLS_PORT_STARTTLS=$(free_port)
    [ "$(printf '%s\n' "$POSTFIX_PORT" "$TLS_PORT_PLAIN" "$TLS_PORT_IMPLICIT" "$TLS_PORT_SUBMISSION" \
      "$TLS_PORT_OTHER_CERT" "$TLS_PORT_STARTTLS" | sort -u | wc -l)" = 6 ] || continue
    postfix_write_config "$dir" "$POSTFIX_PORT" 127.0.0.1
    tls_postfix_listeners "$dir" "$certs"
    sk_bg POSTFIX_PID postfix -c "$dir/conf" start-fg >"$dir/postfix.out" 2>&1 </dev/null
    POSTFIX_DIR=$dir
    for i in $(seq 1 150); do
      if postfix_port_open 127.0.0.1 "$TLS_PORT_OTHER_CERT" && postfix_port_open 127.0.0.1 "$TLS_PORT_STARTTLS"; then
        return 0
      fi
      kill -0 "$POSTFIX_PID" 2>/dev/null || break
      sleep 0.1
    done
    postfix_stop
  done
  echo "postfix did not start:" >&2
  cat "$dir/postfix.out" "$dir/maillog" >&2 2>/dev/null
  return 1
}

# Lines of postfix's log for one listener (plain, implicit, submission, other).
tls_postfix_log() {
  grep "postfix/at-$2/" "$1/maillog" 2>/dev/null || true
}
