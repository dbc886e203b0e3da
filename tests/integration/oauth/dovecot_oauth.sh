# Sourced by the OAuth2 real-server test: a private dovecot whose POP3
# logins are OAuth2 only (XOAUTH2 and OAUTHBEARER through its oauth2 passdb,
# which asks the tests' introspection service), with passwd-file users for
# the mailboxes. Uses the helpers of pop3/dovecot.sh.
#
#   dovecot_oauth_start DIR INTROSPECT_PORT [CERT KEY]
#                          sets DOVECOT_PORT, DOVECOT_PID; DIR/auth-postfix
#                          is its SASL socket for postfix. With a
#                          certificate and its key it offers STLS on
#                          DOVECOT_PORT and implicit TLS on DOVECOT_TLS_PORT.
#                          With DOVECOT_OAUTH_PASSWORDS=yes the passwd-file
#                          users may also log in with their passwords.

. "$(dirname "${BASH_SOURCE[0]}")/../pop3/dovecot.sh"

dovecot_oauth_start() {
  local dir=$1 introspect=$2 cert=${3:-} key=${4:-}
  mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/home"
  touch "$dir/passwd"
  local login_user=dovenull internal_user=dovecot
  if [ "$(id -u)" -ne 0 ]; then
    login_user=$(id -un)
    internal_user=$(id -un)
  fi
  cat >"$dir/oauth2.conf.ext" <<CONF
introspection_mode = post
introspection_url = http://127.0.0.1:$introspect/introspect
tokeninfo_url = http://127.0.0.1:$introspect/tokeninfo?access_token=
username_attribute = username
active_attribute = active
active_value = true
force_introspection = yes
CONF
  local tries i ssl="ssl = no" tls_listener= wait_port mechanisms="xoauth2 oauthbearer" passwords=
  if [ "${DOVECOT_OAUTH_PASSWORDS:-}" = yes ]; then
    mechanisms="plain $mechanisms"
    passwords="passdb {
  driver = passwd-file
  mechanisms = plain
  args = scheme=PLAIN username_format=%u $dir/passwd
}"
  fi
  for tries in 1 2 3 4 5; do
    DOVECOT_PORT=$(free_port)
    DOVECOT_TLS_PORT=
    wait_port=$DOVECOT_PORT
    if [ -n "$cert" ]; then
      DOVECOT_TLS_PORT=$(free_port)
      [ "$DOVECOT_PORT" != "$DOVECOT_TLS_PORT" ] || continue
      ssl="ssl = yes
ssl_cert = <$cert
ssl_key = <$key"
      tls_listener="inet_listener pop3s {
    address = 127.0.0.1
    port = $DOVECOT_TLS_PORT
    ssl = yes
  }"
      wait_port=$DOVECOT_TLS_PORT
    fi
    cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = pop3
listen = 127.0.0.1
$ssl
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
auth_failure_delay = 0
auth_debug = yes
default_login_user = $login_user
default_internal_user = $internal_user
first_valid_uid = 0
mail_location = maildir:$dir/mail/%u
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf.ext
}
$passwords
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $DOVECOT_PORT
  }
  $tls_listener
}
service auth {
  unix_listener $dir/auth-postfix {
    mode = 0666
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
    sk_bg DOVECOT_PID dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null
    for i in $(seq 1 100); do
      if perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$wait_port"; then
        return 0
      fi
      kill -0 "$DOVECOT_PID" 2>/dev/null || break
      sleep 0.1
    done
    sk_stop "$DOVECOT_PID"
  done
  echo "dovecot did not start:" >&2
  cat "$dir/dovecot.out" "$dir/dovecot.log" >&2 2>/dev/null
  return 1
}
