# Sourced by the POP3 test and benchmark scripts: a private dovecot serving
# POP3 on 127.0.0.1 at a free high port, from one standalone configuration
# in a scratch folder, with passwd-file users and maildir mailboxes.
#
#   dovecot_start DIR        starts it; sets DOVECOT_PORT and DOVECOT_PID
#   dovecot_add_user DIR USER PASSWORD
#   dovecot_maildir DIR USER prints the user's maildir (created empty)
#   dovecot_stop             stops it by its process id
#   pop3_install INST BUILD  an installation of skylark in INST
#   pop3_settings INST SERVER PORT USER PASSWORD [extra lines]
#                            its HOLLIBAR.INI for a POP3-only session

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

# An installation in INST: the program and its library from BUILD, the
# service folder and the spool folder.
pop3_install() {
  local inst=$1 build=$2 f
  for f in skylark libsidecar32.so; do
    [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; return 1; }
  done
  mkdir -p "$inst/net" "$inst/spool"
  cp "$build/skylark" "$build/libsidecar32.so" "$inst/"
}

# Settings of a session that only collects the service's own POP3 account
# (whose local user is USER) and queues what it collects without starting
# an importer; extra lines go to the end of the service section.
pop3_settings() {
  local inst=$1 server=$2 port=$3 user=$4 password=$5 extra=${6:-}
  cat >"$inst/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$inst/
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
Auto Terminate Time=1
Smtp Rx Enabled=NO
Nntp Enabled=NO
Pop3 Server=$server
Pop Socket=$port
Pop3 Username=$user
Pop3 Password=$password
Default User=$user
Spool Path=$inst/spool/
$extra
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}

free_port() { sk_free_port; }

# dovecot refuses to serve mail as root: as root the mailboxes belong to
# the system's "mail" user, otherwise to the caller.
dovecot_mail_ids() {
  if [ "$(id -u)" -eq 0 ]; then
    printf '%s %s\n' "$(id -u mail)" "$(id -g mail)"
  else
    printf '%s %s\n' "$(id -u)" "$(id -g)"
  fi
}

dovecot_add_user() {
  local dir=$1 user=$2 pass=$3 ids
  ids=($(dovecot_mail_ids))
  printf '%s:{PLAIN}%s:%d:%d::%s/home/%s::\n' "$user" "$pass" "${ids[0]}" "${ids[1]}" "$dir" "$user" >>"$dir/passwd"
  mkdir -p "$dir/home/$user" "$dir/mail/$user/new" "$dir/mail/$user/cur" "$dir/mail/$user/tmp"
  dovecot_own "$dir"
}

# Hands the mailboxes written by the test to the mail user; call it after
# putting messages in place and before a session.
dovecot_own() {
  local dir=$1
  if [ "$(id -u)" -eq 0 ]; then
    chown -R mail:mail "$dir/mail" "$dir/home"
  fi
}

dovecot_maildir() {
  local dir=$1 user=$2
  mkdir -p "$dir/mail/$user/new" "$dir/mail/$user/cur" "$dir/mail/$user/tmp"
  printf '%s\n' "$dir/mail/$user"
}

# Empties a user's mailbox and dovecot's index of it, so the next session
# sees only what is put there afterwards.
dovecot_clear_maildir() {
  local dir=$1 user=$2
  rm -rf "$dir/mail/$user"
  dovecot_maildir "$dir" "$user" >/dev/null
}

# dovecot_start DIR [CERT KEY]: dovecot on a free port (DOVECOT_PORT); with
# a certificate and its key, it offers STLS there and takes implicit TLS on
# a second port (DOVECOT_TLS_PORT). Logins are by password against
# DIR/passwd unless the caller sets DOVECOT_AUTH_MECHANISMS and
# DOVECOT_PASSDB (the passdb blocks); DOVECOT_EXTRA_CONF is added to the
# configuration as it stands.
dovecot_start() {
  local dir=$1 cert=${2:-} key=${3:-}
  local mechanisms=${DOVECOT_AUTH_MECHANISMS:-plain} passdb=${DOVECOT_PASSDB:-}
  if [ -z "$passdb" ]; then
    passdb="passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}"
  fi
  mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/home"
  touch "$dir/passwd"
  local login_user=dovenull internal_user=dovecot
  if [ "$(id -u)" -ne 0 ]; then
    login_user=$(id -un)
    internal_user=$(id -un)
  fi
  local tries ssl tls_listener wait_port
  for tries in 1 2 3 4 5; do
    DOVECOT_PORT=$(free_port)
    DOVECOT_TLS_PORT=
    ssl="ssl = no"
    tls_listener=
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
default_login_user = $login_user
default_internal_user = $internal_user
first_valid_uid = 0
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
$passdb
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
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
${DOVECOT_EXTRA_CONF:-}
CONF
    # -F keeps it in the foreground so that its pid is ours to stop; its
    # output goes to a file so that no pipe waits on it.
    sk_bg DOVECOT_PID dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null
    local i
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

# dovecot and its children (login and pop3 processes); returns once all
# are gone.
dovecot_stop() {
  if [ -n "${DOVECOT_PID:-}" ]; then
    sk_stop "$DOVECOT_PID"
    DOVECOT_PID=
  fi
}
