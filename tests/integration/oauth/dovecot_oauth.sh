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
  mkdir -p "$dir"
  cat >"$dir/oauth2.conf.ext" <<CONF
introspection_mode = post
introspection_url = http://127.0.0.1:$introspect/introspect
tokeninfo_url = http://127.0.0.1:$introspect/tokeninfo?access_token=
username_attribute = username
active_attribute = active
active_value = true
force_introspection = yes
CONF
  local mechanisms="xoauth2 oauthbearer" passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf.ext
}"
  if [ "${DOVECOT_OAUTH_PASSWORDS:-}" = yes ]; then
    mechanisms="plain $mechanisms"
    passdb="$passdb
passdb {
  driver = passwd-file
  mechanisms = plain
  args = scheme=PLAIN username_format=%u $dir/passwd
}"
  fi
  DOVECOT_AUTH_MECHANISMS=$mechanisms DOVECOT_PASSDB=$passdb DOVECOT_EXTRA_CONF="auth_debug = yes
service auth {
  unix_listener $dir/auth-postfix {
    mode = 0666
  }
}" dovecot_start "$dir" "$cert" "$key"
}
