#!/usr/bin/env bash
# skylark's peak memory while a client sends up to 100 MB of NOOP lines to
# its SMTP receiver and never reads a reply (the receiver stops reading from
# it once 64 KB of replies wait), beside its peak in an idle run of the
# same length. Prints both in KB and how much of the flood got in.
#
#   bash bench/smtprx/noread.sh [build dir]   (default: a Release build in build/bench)
#   MEGABYTES=100                             (environment, optional)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
src=$top
. tests/integration/smtprx/receiver.sh

build=${1:-build/bench}
mb=${MEGABYTES:-100}
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-noread-XXXXXX)
chmod 755 "$work"
client_pid=
cleanup() {
  rx_stop
  if [ -n "$client_pid" ]; then kill "$client_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
inst=$work/inst
pop3_install "$inst" "$build"
port=$(free_port)
rx_settings "$inst" "$port" "Auto Terminate Time=600
Socket Timeout=60"
rx_user "$inst" alice alice@lab.test

# peak SECONDS [client...]: skylark's peak KB (VmHWM) over a run that is
# ended after the client (or SECONDS of nothing).
peak() {
  local secs=$1
  shift
  rx_start "$inst" >/dev/null
  if [ $# -gt 0 ]; then
    "$@" >"$work/client.out" &
    client_pid=$!
    wait "$client_pid"
    client_pid=
  else
    sleep "$secs"
  fi
  awk '/^VmHWM:/ { print $2 }' "/proc/$RX_PID/status"
  rx_stop
}

flood=$(peak 0 perl tests/integration/smtprx/hostile.pl noread "$port" "$mb")
got=$(cat "$work/client.out")
idle=$(peak 5)
echo "never-reading client, $mb MB offered: $got bytes taken in, peak $flood KB"
echo "idle run: peak $idle KB"
