#!/usr/bin/env bash
# postfix's smtp-source delivers the same load of 10 KB messages over five
# sessions into skylark's SMTP receiver and into smtp-sink (postfix's
# receiver that stores nothing), in turn, several times. Prints messages per
# second for both and their ratio, the time skylark's delivery list then
# takes to file the messages into the scratchpad (from the first byte of it
# to its hand-off to import), and skylark's peak memory; then the same with
# four times the messages, for the peak memory again. Last, what the disk
# alone allows: as many 10 KB files created and flushed by five threads.
#
#   bash bench/smtprx/run.sh [build dir]   (default: a Release build in build/bench)
#   REPEAT=3 SMALL=2000 LARGE=8000         (environment, optional)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
src=$top
. tests/integration/smtprx/receiver.sh

build=${1:-build/bench}
repeat=${REPEAT:-3}
small=${SMALL:-2000}
large=${LARGE:-8000}
sessions=5

for tool in smtp-source smtp-sink /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages postfix, time)"; exit 1; }
done
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-smtprx-XXXXXX)
chmod 755 "$work"
sink_pid=
cleanup() {
  rx_stop
  if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null || true; fi
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

inst=$work/inst
pop3_install "$inst" "$build"
port=$(free_port)
rx_settings "$inst" "$port" "Auto Terminate Time=1
Smtp Rx Max Sessions=$sessions"
rx_user "$inst" alice alice@lab.test

now_ms() { date +%s%3N; }

# source N PORT: smtp-source's run time in ms.
source_ms() {
  local n=$1 p=$2 start end
  start=$(now_ms)
  smtp-source -d -s "$sessions" -m "$n" -l 10240 -M far.test -f bench@far.test -t alice@lab.test \
    "127.0.0.1:$p" >"$work/source.out" 2>&1 || { cat "$work/source.out"; exit 1; }
  end=$(now_ms)
  echo $((end - start))
}

# run_skylark N: prints "receive-ms delivery-ms peak-KB".
run_skylark() {
  local n=$1
  rm -f "$inst"/spool/* "$inst/import.dat" "$inst/net/net.log"
  /usr/bin/time -f %M -o "$work/sky.mem" "$inst/skylark" net /sched </dev/null >"$work/sky.out" 2>&1 &
  RX_PID=$!
  local i
  for i in $(seq 1 200); do rx_listening "$port" && break; sleep 0.05; done
  local ms
  ms=$(source_ms "$n" "$port")
  # The delivery list starts when the session closes: from the line that
  # says the scratchpad was made to the one that says it was queued (the
  # event log is written as it goes, without a buffer).
  local first= done=
  local alive=1
  while [ -z "$done" ] && [ "$alive" = 1 ]; do
    kill -0 "$RX_PID" 2>/dev/null || alive=0
    [ -z "$first" ] && grep -q '^Created scratchpad file' "$inst/net/net.log" && first=$(now_ms)
    [ -z "$done" ] && grep -q 'for import, user alice' "$inst/net/net.log" && done=$(now_ms)
    sleep 0.005
  done
  wait "$RX_PID" || { cat "$work/sky.out"; exit 1; }
  RX_PID=
  [ -n "$done" ] && [ -n "$first" ] || { echo "no delivery list seen"; rx_log "$inst" | tail; exit 1; }
  local got
  got=$(perl tests/integration/smtprx/pad.pl count "$(rx_pad "$inst" alice)")
  [ "$got" = "$n" ] || { echo "skylark filed $got of $n messages"; rx_log "$inst" | grep ERR | head; exit 1; }
  echo "$ms $((done - first)) $(tail -n1 "$work/sky.mem")"
}

run_sink() {
  local n=$1 p
  p=$(free_port)
  # smtp-sink will not run as root without a user to become.
  local user=()
  [ "$(id -u)" -eq 0 ] && user=(-u nobody)
  smtp-sink "${user[@]}" "127.0.0.1:$p" 256 >"$work/sink.out" 2>&1 &
  sink_pid=$!
  local i
  for i in $(seq 1 100); do rx_listening "$p" && break; sleep 0.05; done
  source_ms "$n" "$p"
  kill "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" 2>/dev/null || true
  sink_pid=
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== $small messages of 10 KB over $sessions sessions, $repeat runs each"
: >"$work/sky.times"; : >"$work/sink.times"; : >"$work/list.times"; sky_mem=0
for r in $(seq "$repeat"); do
  read -r ms list kb < <(run_skylark "$small")
  echo "  skylark   run $r: ${ms} ms, delivery list ${list} ms, peak ${kb} KB"
  echo "$ms" >>"$work/sky.times"; echo "$list" >>"$work/list.times"
  [ "$kb" -gt "$sky_mem" ] && sky_mem=$kb
  ms=$(run_sink "$small")
  echo "  smtp-sink run $r: ${ms} ms"
  echo "$ms" >>"$work/sink.times"
done
sky_ms=$(median <"$work/sky.times")
sink_ms=$(median <"$work/sink.times")
list_ms=$(median <"$work/list.times")
awk -v n="$small" -v s="$sky_ms" -v k="$sink_ms" -v l="$list_ms" -v m="$sky_mem" 'BEGIN {
  printf "skylark:   %8.1f msgs/s (median %d ms), peak memory %d KB\n", n * 1000 / s, s, m
  printf "smtp-sink: %8.1f msgs/s (median %d ms)\n", n * 1000 / k, k
  printf "ratio skylark/smtp-sink: %.2f\n", k / s
  printf "delivery list: %d messages into the scratchpad in %d ms (median)\n", n, l
}'

echo "== $large messages with skylark"
read -r ms list kb < <(run_skylark "$large")
awk -v n="$large" -v s="$ms" -v l="$list" -v kb="$kb" -v sm="$sky_mem" -v small="$small" 'BEGIN {
  printf "skylark:   %8.1f msgs/s (%d ms), delivery list %d ms, peak memory %d KB (with %d: %d KB)\n", n * 1000 / s, s, l, kb, small, sm
}'

# The receiver answers 250 only once a message's file is flushed to disk;
# smtp-sink stores nothing. The same number of files, created, written and
# flushed from five threads with nothing else to do, is the most the disk
# lets any such receiver take here.
c++ -O2 -std=c++20 -pthread bench/smtprx/fsyncfloor.cpp -o "$work/fsyncfloor"
mkdir -p "$inst/spool"
floor=$("$work/fsyncfloor" "$inst/spool" "$small" "$sessions" 10240)
awk -v f="$floor" -v k="$sink_ms" -v n="$small" 'BEGIN {
  printf "disk alone: %8.1f files/s (10 KB, created and flushed by %d threads), %.2f of smtp-sink\n", f, 5, f / (n * 1000 / k)
}'
