#!/usr/bin/env bash
# Sends the same 500 messages of 10 KB into the same private postfix (as the
# gateway, one connection) with skylark, with msmtp (one process per
# message) and with postfix's smtp-source (one connection), and prints
# messages per second for each and the ratios. Then the same through a
# relay that delays each direction by 10 ms, as a far link would
# (latencyrelay.py beside this script): 200
# messages with skylark (as set by default, and with `Smtp Pipelining=NO`,
# the one-at-a-time dialogue), smtp-source and msmtp, with the round trips
# each message cost. Then sends one message of 50 MB with skylark and prints
# its peak memory beside that of a run with nothing to send: a message is
# never held whole in memory.
#
#   bash bench/smtp/run.sh [build dir]     (default: a Release build in build/bench)
#   REPEAT=3 COUNT=500 SIZE=10240 BIG_MB=50 MSMTP_REPEAT=1   (environment, optional)
#   RELAY_COUNT=200 DELAY_MS=10 RELAY_REPEAT=1               (the relay's part)
#   ONLY=loopback|relay|memory                               (one part alone)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. tests/integration/smtp/postfix.sh
. tests/integration/smtp/skylark.sh

build=${1:-build/bench}
repeat=${REPEAT:-3}
count=${COUNT:-500}
size=${SIZE:-10240}
big_mb=${BIG_MB:-50}
msmtp_repeat=${MSMTP_REPEAT:-1}
relay_count=${RELAY_COUNT:-200}
delay_ms=${DELAY_MS:-10}
relay_repeat=${RELAY_REPEAT:-1}
only=${ONLY:-}
part() { [ -z "$only" ] || [ "$only" = "$1" ]; }
[ "$relay_count" -le "$count" ] || { echo "RELAY_COUNT ($relay_count) must not pass COUNT ($count)"; exit 1; }

for tool in postfix msmtp smtp-source python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh installs postfix and msmtp)"; exit 1; }
done
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-smtp-XXXXXX)
chmod 755 "$work"
relay_pid=
cleanup() {
  [ -n "$relay_pid" ] && sk_stop "$relay_pid"
  postfix_stop
  rm -rf "$work"
}
trap cleanup EXIT

pf=$work/postfix
postfix_start "$pf" 127.0.0.1
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Message files of SIZE bytes in wire form (CR LF line ends, a leading
# period doubled), made once.
msgs=$work/msgs
mkdir -p "$msgs"
perl -e '
  my ($n, $size, $dir) = @ARGV;
  my @words = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike
                 november oscar papa quebec romeo sierra tango uniform victor whiskey xray);
  srand(7);
  for my $i (1 .. $n) {
    my $t = "From: Bench <bench\@lab.test>\r\nMIME-Version: 1.0\r\n\r\n";
    while (length($t) < $size - 80) {
      my $line = "";
      $line .= $words[rand @words] . " " while length($line) < 70;
      $line = ".." . $line if rand() < 0.01;
      $t .= "$line\r\n";
    }
    $t .= "x" x ($size - length($t) - 2) . "\r\n";
    open(my $f, ">:raw", sprintf("%s/m%04d.txt", $dir, $i)) or die;
    print $f $t;
    close $f;
  }' "$count" "$size" "$msgs"

inst=$work/inst
smtp_install "$inst" "$build"
# sky_settings PORT [extra lines]: skylark sends through the gateway at PORT.
sky_settings() {
  smtp_settings "$inst" "Delete Temp Files=NO
Email Address=bench@lab.test
Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Smtp Client Socket=$1
${2:-}"
}
sky_settings "$POSTFIX_PORT"

# script FILE...: a reply script sending each file to its own recipient.
script() {
  local i=0 f
  {
    printf 'Sub Script()\r\n'
    for f in "$@"; do
      i=$((i + 1))
      printf 'MailTo "b%d","rcpt%d@bench.test",0,"bench %d","%s"\r\n' "$i" "$i" "$i" "$f"
    done
    printf 'End Sub\r\n'
  } >"$inst/net/REPLY.EBS"
}

now_ms() { date +%s%3N; }

# After every run: postfix has delivered what it took, and its box is
# emptied for the next one.
settle() {
  local want=$1 who=$2
  postfix_wait "$pf" "$want" 120 || { echo "$who: postfix delivered $(postfix_delivered "$pf") of $want"; exit 1; }
  postfix_clear "$pf"
}

# run_skylark N: prints "session-ms sending-ms peak-KB". The session time
# runs from the start to the last success line (the session's closing step
# is not counted); the sending time from the first connect to the same line,
# leaving out start-up and the reading of the reply script, where every
# message queued writes the identifier counter back to the settings file.
run_skylark() {
  local n=$1 start end= connect=
  rm -f "$inst"/spool/* "$inst/import.dat" "$inst/net/net.log" "$inst/net/success.log"
  start=$(now_ms)
  /usr/bin/time -f %M -o "$work/sky.mem" "$inst/skylark" net /sched /user=bench </dev/null >"$work/sky.out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$connect" ] && grep -q '^Connecting to' "$inst/net/net.log" 2>/dev/null; then connect=$(now_ms); fi
    if [ -n "$connect" ] && [ -z "$end" ] && [ "$n" -gt 0 ] &&
       [ "$(wc -l 2>/dev/null <"$inst/net/success.log" || echo 0)" -ge "$n" ]; then
      end=$(now_ms)
    fi
    sleep 0.002
  done
  wait "$pid" || { cat "$work/sky.out"; tr -d '\r' <"$inst/net/net.log" | tail; exit 1; }
  [ -n "$end" ] || end=$(now_ms)
  [ -n "$connect" ] || connect=$end
  local got
  got=$(wc -l <"$inst/net/success.log")
  [ "$got" = "$n" ] || { echo "skylark sent $got of $n messages"; tr -d '\r' <"$inst/net/net.log" | tail; exit 1; }
  echo "$((end - start)) $((end - connect)) $(tail -n1 "$work/sky.mem")"
}

# run_msmtp [PORT [N]]: the first N messages (all), each with its own
# msmtp to PORT (postfix's).
run_msmtp() {
  local port=${1:-$POSTFIX_PORT} n=${2:-$count} start end i=0 f
  start=$(now_ms)
  for f in "$msgs"/m*.txt; do
    i=$((i + 1))
    [ "$i" -le "$n" ] || break
    msmtp --host=127.0.0.1 --port="$port" --auth=off --tls=off --from=bench@lab.test \
      "rcpt$i@bench.test" <"$f" || { echo "msmtp failed on $f"; exit 1; }
  done
  end=$(now_ms)
  echo "$((end - start))"
}

# run_source [PORT [N]]: N messages (COUNT) on one connection to PORT.
run_source() {
  local port=${1:-$POSTFIX_PORT} n=${2:-$count} start end
  start=$(now_ms)
  smtp-source -d -s 1 -m "$n" -l "$size" -f bench@lab.test -t rcpt@bench.test "127.0.0.1:$port" \
    >"$work/source.out" 2>&1 || { cat "$work/source.out"; exit 1; }
  end=$(now_ms)
  echo "$((end - start))"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if part loopback; then
echo "== $count messages of $size bytes through postfix, $repeat runs of skylark and smtp-source, $msmtp_repeat of msmtp"
script "$msgs"/m*.txt
: >"$work/sky.times"; : >"$work/send.times"; : >"$work/src.times"; : >"$work/msmtp.times"
for i in $(seq "$repeat"); do
  read -r ms send kb < <(run_skylark "$count")
  settle "$count" skylark
  echo "  skylark      run $i: ${ms} ms (sending ${send} ms), peak ${kb} KB"
  echo "$ms" >>"$work/sky.times"
  echo "$send" >>"$work/send.times"
  ms=$(run_source)
  settle "$count" smtp-source
  echo "  smtp-source  run $i: ${ms} ms"
  echo "$ms" >>"$work/src.times"
done
for i in $(seq "$msmtp_repeat"); do
  ms=$(run_msmtp)
  settle "$count" msmtp
  echo "  msmtp        run $i: ${ms} ms"
  echo "$ms" >>"$work/msmtp.times"
done
sky=$(median <"$work/sky.times")
send=$(median <"$work/send.times")
src=$(median <"$work/src.times")
ms=$(median <"$work/msmtp.times")
awk -v n="$count" -v s="$sky" -v d="$send" -v c="$src" -v m="$ms" 'BEGIN {
  printf "skylark, whole session: %8.1f msgs/s (median %d ms from its start)\n", n * 1000 / s, s
  printf "skylark, sending:       %8.1f msgs/s (median %d ms from its first connect)\n", n * 1000 / d, d
  printf "smtp-source:            %8.1f msgs/s (median %d ms)\n", n * 1000 / c, c
  printf "msmtp:                  %8.1f msgs/s (median %d ms)\n", n * 1000 / m, m
  printf "ratio skylark/msmtp:       %6.1f whole session, %6.1f sending   (goal >= 20)\n", m / s, m / d
  printf "ratio skylark/smtp-source: %6.2f whole session, %6.2f sending   (goal >= 0.7)\n", c / s, c / d
}'

fi

if part relay; then
echo "== $relay_count messages of $size bytes through a relay of $delay_ms ms each way, one connection (msmtp: one each)"
# The relay sends without Nagle's delay on both sides: what is measured is
# the clients' round trips, not waits of the relay's own.
sk_bg relay_pid python3 bench/smtp/latencyrelay.py "$work/relay.port" "$POSTFIX_PORT" "$delay_ms" </dev/null
for _ in $(seq 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
[ -s "$work/relay.port" ] || { echo "the relay did not start"; exit 1; }
relay_port=$(cat "$work/relay.port")
script $(ls "$msgs"/m*.txt | head -n "$relay_count")
for f in sky one src msmtp; do : >"$work/relay-$f.times"; done
for i in $(seq "$relay_repeat"); do
  sky_settings "$relay_port"
  read -r ms send kb < <(run_skylark "$relay_count")
  settle "$relay_count" skylark
  echo "  skylark              run $i: sending ${send} ms (session ${ms} ms)"
  echo "$send" >>"$work/relay-sky.times"
  sky_settings "$relay_port" "Smtp Pipelining=NO"
  read -r ms send kb < <(run_skylark "$relay_count")
  settle "$relay_count" "skylark one at a time"
  echo "  skylark, one at a time run $i: sending ${send} ms (session ${ms} ms)"
  echo "$send" >>"$work/relay-one.times"
  ms=$(run_source "$relay_port" "$relay_count")
  settle "$relay_count" smtp-source
  echo "  smtp-source          run $i: ${ms} ms"
  echo "$ms" >>"$work/relay-src.times"
  ms=$(run_msmtp "$relay_port" "$relay_count")
  settle "$relay_count" msmtp
  echo "  msmtp                run $i: ${ms} ms"
  echo "$ms" >>"$work/relay-msmtp.times"
done
sky_settings "$POSTFIX_PORT"
sk_stop "$relay_pid"
relay_pid=
awk -v n="$relay_count" -v rtt="$((2 * delay_ms))" -v s="$(median <"$work/relay-sky.times")" \
    -v o="$(median <"$work/relay-one.times")" -v c="$(median <"$work/relay-src.times")" \
    -v m="$(median <"$work/relay-msmtp.times")" 'BEGIN {
  row("skylark, sending", s)
  row("skylark, one at a time", o)
  row("smtp-source", c)
  row("msmtp", m)
  printf "ratio skylark/smtp-source: %6.2f   (goal >= 3)\n", c / s
  printf "ratio skylark/one at a time: %4.2f\n", o / s
  printf "ratio skylark/msmtp:       %6.2f\n", m / s
}
function row(who, ms) {
  printf "%-24s %8.1f s  %6.1f msgs/s  %5.2f round trips a message\n", who ":", ms / 1000, n * 1000 / ms, ms / n / rtt
}'
fi

if part memory; then
echo "== memory: one message of $big_mb MB against a run with nothing to send"
script
read -r ms send empty_kb < <(run_skylark 0)
perl -e '
  my ($mb, $path) = @ARGV;
  open(my $f, ">:raw", $path) or die;
  print $f "From: Bench <bench\@lab.test>\r\n\r\n";
  my $line = ("0123456789abcdef" x 4) . "\r\n";
  print $f $line for 1 .. int($mb * 1024 * 1024 / length $line);
  close $f;' "$big_mb" "$work/big.txt"
script "$work/big.txt"
read -r ms send big_kb < <(run_skylark 1)
settle 1 skylark
awk -v e="$empty_kb" -v b="$big_kb" -v ms="$ms" -v mb="$big_mb" 'BEGIN {
  printf "skylark, nothing to send:  peak %d KB\n", e
  printf "skylark, one %d MB message: peak %d KB (%+d KB), sent in %d ms\n", mb, b, b - e, ms
}'
fi
