# An installation of skylark that only receives mail over SMTP, for the
# receiver's tests and its benchmark. Source it with $src set to the source
# tree.
#
#   pop3_install INST BUILD          skylark and the add-on library in INST
#                                    (from the POP3 scripts)
#   rx_settings INST PORT [lines]    settings: local users' domain lab.test,
#                                    others refused, nothing but the receiver;
#                                    the lines given come first (the first
#                                    of two same keys counts)
#   rx_user INST NAME ADDRESS        a local user
#   rx_start INST                    runs a session in the background
#                                    (RX_PID) and waits until it listens
#   rx_wait [seconds]                waits for that session to end; its
#                                    exit status
#   rx_stop                          ends it early (cleanup)
#   rx_records INST                  the import list: path source user type
#   rx_pad INST USER                 the scratchpad queued for USER
#   rx_log INST                      the event log without CRs

. "$src/tests/integration/pop3/dovecot.sh"   # free_port, pop3_install

rx_settings() {
  local inst=$1 port=$2 extra=${3:-}
  cat >"$inst/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$inst/
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
$extra
Auto Terminate Time=3
Pop3 Enabled=NO
Nntp Enabled=NO
Smtp Server Socket=$port
Spool Path=$inst/spool/
Domains=<lab.test>
Smtp Reject Unknown Mail=YES
Default User=postmaster
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}

rx_user() {
  local inst=$1 name=$2 address=$3
  : >"$inst/$name.usr"
  printf '[service net]\r\nEmail Address=%s\r\n' "$address" >"$inst/$name.ini"
}

# Is something listening on 127.0.0.1 or any address at PORT? Read from the
# kernel's table, so that no test connection reaches the receiver.
rx_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' /proc/net/tcp
}

rx_start() {
  local inst=$1 port
  port=$(sed -n 's/^Smtp Server Socket=//p' "$inst/HOLLIBAR.INI")
  rm -f "$inst/import.dat" "$inst/net/net.log"
  "$inst/skylark" net /sched </dev/null >"$inst/skylark.out" 2>&1 &
  RX_PID=$!
  sk_track "$RX_PID"
  local i
  for i in $(seq 1 200); do
    rx_listening "$port" && return 0
    kill -0 "$RX_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "skylark is not listening on $port:" >&2
  cat "$inst/skylark.out" >&2
  return 1
}

rx_wait() {
  local secs=${1:-60} i
  for i in $(seq 1 $((secs * 20))); do
    if ! kill -0 "$RX_PID" 2>/dev/null; then
      local rc=0
      wait "$RX_PID" || rc=$?
      RX_PID=
      return $rc
    fi
    sleep 0.05
  done
  echo "skylark did not end within $secs s" >&2
  return 124
}

rx_stop() {
  if [ -n "${RX_PID:-}" ]; then
    sk_stop "$RX_PID"
    RX_PID=
  fi
}

rx_records() { perl "$src/tests/integration/pop3/todo.pl" "$1/import.dat"; }

rx_pad() {
  rx_records "$1" | awk -F '\t' -v u="$2" '$3 == u { print $1 }'
}

rx_log() { tr -d '\r' <"$1/net/net.log"; }
