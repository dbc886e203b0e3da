# Sourced by the SMTP test and benchmark scripts: a private postfix that
# takes mail for every domain into one maildir of its own, listening on loopback
# addresses at one free port, started in the foreground so that its process
# id is ours to stop.
#
#   postfix_start DIR ADDRESS...  starts it on every ADDRESS (127.0.0.x) at
#                                 one free port; sets POSTFIX_PORT, POSTFIX_PID
#                                 (the postfix command's) and POSTFIX_DIR
#   postfix_stop                  stops it by the master's process id
#   postfix_box DIR               prints the maildir every message lands in
#   postfix_wait DIR COUNT [SECS] waits until COUNT messages are delivered
#   postfix_clear DIR             empties the mailbox and the mail log
#   postfix_expect DIR COUNT      fails unless exactly COUNT messages arrive
#                                 (waiting up to 30 s for them, and a little
#                                 longer for any more)
#   postfix_connections DIR ADDRESS  connections the listener on ADDRESS took
#
# Delivery: every message lands in one maildir, DIR/mail/box/, with its
# recipient in the Delivered-To line postfix puts in front. Recipients named
# reject550@... and defer450@... are refused at RCPT with 550 and 450, the
# sender refused@... at RCPT with 553 (postfix reports sender refusals
# there), and a message with the header "X-Test: reject me" is refused after
# its final dot with 550.

# free_port comes with the POP3 scripts' helpers.
. "$(dirname "${BASH_SOURCE[0]}")/../pop3/dovecot.sh"

postfix_port_open() {
  perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1]) ? 0 : 1)' "$1" "$2"
}

postfix_write_config() {
  local dir=$1 port=$2
  shift 2
  local conf=$dir/conf uid gid
  uid=$(id -u postfix)
  gid=$(id -g postfix)
  mkdir -p "$conf" "$dir/mail" "$dir/queue" "$dir/data"
  chown postfix:postfix "$dir/mail" "$dir/data"
  cat >"$conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file_prefixes = $dir
maillog_file = $dir/maillog
myhostname = mx.lab.test
mydomain = lab.test
myorigin = lab.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_banner = \$myhostname ESMTP
biff = no
smtputf8_enable = no
alias_maps =
alias_database =
# Headers arrive as the client wrote them: nothing rewritten, nothing added.
local_header_rewrite_clients =
always_add_missing_headers = no
virtual_mailbox_domains = static:all
virtual_transport = virtual
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:box/
virtual_uid_maps = static:$uid
virtual_gid_maps = static:$gid
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 0
default_transport = error
relay_transport = error
smtpd_recipient_restrictions = check_recipient_access regexp:$conf/recipients, permit_mynetworks, reject
smtpd_sender_restrictions = check_sender_access regexp:$conf/senders
header_checks = regexp:$conf/headers
# No pauses after errors and no flow control: tests and benchmarks measure
# the client, not postfix's politeness.
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 1000
smtpd_hard_error_limit = 1000
in_flow_delay = 0
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
default_process_limit = 50
CF
  printf '/^reject550@/ 550 5.1.1 no such user here\n/^defer450@/ 450 4.2.0 mailbox busy, try later\n' >"$conf/recipients"
  printf '/^refused@/ 553 5.7.1 sender refused\n' >"$conf/senders"
  printf '/^X-Test: reject me/ REJECT 5.7.1 message content rejected\n' >"$conf/headers"
  cat >"$conf/master.cf" <<CF
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
CF
  local a
  for a in "$@"; do
    # Each listener logs under its own name, so a test sees which
    # address took a connection.
    printf '%s:%s inet n - n - - smtpd\n  -o syslog_name=postfix/at-%s\n' "$a" "$port" "$a" >>"$conf/master.cf"
  done
}

postfix_start() {
  local dir=$1
  shift
  local tries i
  mkdir -p "$dir"
  for tries in 1 2 3 4 5; do
    POSTFIX_PORT=$(free_port)
    postfix_write_config "$dir" "$POSTFIX_PORT" "$@"
    # start-fg keeps the master in the foreground: its pid is ours to stop.
    # A session of its own: the master's SIGTERM goes to its whole process
    # group, which must not be the caller's.
    sk_bg POSTFIX_PID postfix -c "$dir/conf" start-fg >"$dir/postfix.out" 2>&1 </dev/null
    POSTFIX_DIR=$dir
    for i in $(seq 1 150); do
      if postfix_port_open "$1" "$POSTFIX_PORT"; then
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

# The master runs as a child of the postfix command's script, whose pid is
# POSTFIX_PID; the master's own pid is in its pid file. Stopping the master
# stops its services, and the script ends with it. Returns once all of them
# are gone.
postfix_stop() {
  if [ -n "${POSTFIX_PID:-}" ]; then
    sk_stop "$POSTFIX_PID" postfix_stop_master
    POSTFIX_PID=
  fi
}

postfix_stop_master() {
  local master=
  if [ -n "${POSTFIX_DIR:-}" ] && [ -s "$POSTFIX_DIR/queue/pid/master.pid" ]; then
    master=$(tr -dc '0-9' <"$POSTFIX_DIR/queue/pid/master.pid")
  fi
  kill "${master:-$POSTFIX_PID}" 2>/dev/null || true
}

postfix_box() {
  printf '%s\n' "$1/mail/box"
}

postfix_delivered() {
  find "$1/mail" -path '*/new/*' -type f 2>/dev/null | wc -l
}

postfix_wait() {
  local dir=$1 want=$2 secs=${3:-20} i
  for i in $(seq 1 $((secs * 20))); do
    [ "$(postfix_delivered "$dir")" -ge "$want" ] && return 0
    sleep 0.05
  done
  return 1
}

postfix_expect() {
  local dir=$1 count=$2
  if [ "$count" -gt 0 ]; then
    postfix_wait "$dir" "$count" 30 || fail "expected $count deliveries, postfix has $(postfix_delivered "$dir")"
  fi
  sleep 0.3
  [ "$(postfix_delivered "$dir")" = "$count" ] || fail "expected $count deliveries, postfix has $(postfix_delivered "$dir")"
}

postfix_clear() {
  rm -rf "$1"/mail/*
  : >"$1/maillog"
}

postfix_connections() {
  grep -c "postfix/at-$2/smtpd\[[0-9]*\]: connect from" "$1/maillog" 2>/dev/null || true
}
