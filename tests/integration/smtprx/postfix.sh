# A private postfix for the receiver's tests: it takes mail on its own
# loopback port and relays every message to one SMTP server (the receiver
# under test), changing nothing in the message but the Received line it
# adds in front. Started and stopped by process id.
#
#   postfix_relay_start DIR PORT RELAY_PORT   listens on 127.0.0.1:PORT and
#                                             holds what it takes in its queue
#   postfix_relay_release DIR                 relays what it holds, and from
#                                             then on what it takes
#   postfix_relay_wait_empty DIR [seconds]    until its queue is empty
#   postfix_relay_stop DIR
#   postfix_relay_log DIR                     its log, for failures

postfix_relay_start() {
  local dir=$1 port=$2 relay=$3
  mkdir -p "$dir/queue" "$dir/data" "$dir/conf"
  chown postfix "$dir/data"
  cat >"$dir/conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file_prefixes = $dir
maillog_file = $dir/maillog
myhostname = relay.lab.test
mydomain = lab.test
myorigin = lab.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:$relay
local_transport = error:no local delivery here
alias_maps =
alias_database =
smtp_dns_support_level = disabled
smtputf8_enable = no
biff = no
# The message as it was sent, whole: no line cut at 998 bytes, no
# conversion of 8-bit text for a server that does not announce 8BITMIME.
smtp_line_length_limit = 0
disable_mime_output_conversion = yes
# Retry a deferred message soon: the receiver may refuse for now.
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
smtp_connection_cache_on_demand = no
# Held until released: the test fills the queue first, so that the
# deliveries start together.
defer_transports = smtp
CF
  cat >"$dir/conf/master.cf" <<CF
127.0.0.1:$port inet n - n - - smtpd
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
smtp      unix  - - n -    - smtp
relay     unix  - - n -    - smtp
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
CF
  postfix -c "$dir/conf" check >"$dir/start.out" 2>&1 &&
    postfix -c "$dir/conf" start >>"$dir/start.out" 2>&1 || {
    echo "postfix did not start:" >&2
    cat "$dir/start.out" "$dir/maillog" >&2 2>/dev/null
    return 1
  }
  local i
  for i in $(seq 1 100); do
    [ -s "$dir/queue/pid/master.pid" ] &&
      perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$port" &&
      return 0
    sleep 0.1
  done
  echo "postfix is not listening on $port:" >&2
  cat "$dir/start.out" "$dir/maillog" >&2 2>/dev/null
  return 1
}

postfix_relay_release() {
  local dir=$1
  postconf -c "$dir/conf" -e 'defer_transports =' &&
    postfix -c "$dir/conf" reload >>"$dir/start.out" 2>&1 &&
    postqueue -c "$dir/conf" -f
}

postfix_relay_wait_empty() {
  local dir=$1 secs=${2:-60} i
  for i in $(seq 1 $((secs * 10))); do
    [ -z "$(find "$dir/queue/incoming" "$dir/queue/active" "$dir/queue/deferred" "$dir/queue/maildrop" -type f 2>/dev/null | head -1)" ] && return 0
    sleep 0.1
  done
  return 1
}

postfix_relay_stop() {
  local dir=$1 pid
  pid=$(tr -d ' \n' <"$dir/queue/pid/master.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

postfix_relay_log() { cat "$1/maillog" 2>/dev/null; }
