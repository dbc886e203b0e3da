#!/usr/bin/env bash
# Whole skylark runs against news servers that never end a reply: an ARTICLE
# whose header goes on for ever, one whose body does, and a LIST that never
# ends. Each run's
# memory (VmRSS) and the files it writes are sampled while it runs; each
# must stay within the limits set (`Nntp Max Article Size`, `Nntp Max List
# Size`), leave no partial file behind and exit 2, and be followed by a run
# against a sound server that collects normally and exits 0. Last, a post
# whose article file fails to read after the POST dialogue has begun must
# never reach the server whole: no "." line, no success line, exit 2.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"
here=$src/tests/integration/nntpfetch
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/nntp-endless-XXXXXX)
server_pid=
sky_pid=
cleanup() {
  [ -n "$sky_pid" ] && kill -9 "$sky_pid" 2>/dev/null
  sk_stop "$sky_pid"
  sk_stop "$server_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"
inst=$run/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"
# Far above what a run of this program needs, far below what an unbounded
# reply reaches within the run's deadline.
rss_limit_kb=400000
limit_kb=1024

start_server() {
  rm -f "$run/port" "$run/notes"
  perl "$here/hostile.pl" "$run/port" "$1" "$run/notes" >"$run/server.log" 2>&1 </dev/null &
  server_pid=$!
  sk_track "$server_pid"
  for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.05; done
  [ -s "$run/port" ] || fail "the news server did not start: $(cat "$run/server.log")"
}

stop_server() {
  sk_stop "$server_pid"
  server_pid=
}

configure() {
  printf '[Main]\r\nMessage Path=%s/\r\nStop Import=YES\r\n[service net]\r\n' "$inst" >"$inst/HOLLIBAR.INI"
  printf 'Auto Terminate Time=1\r\nSmtp Rx Enabled=NO\r\nPop3 Enabled=NO\r\nSpool Path=%s/spool/\r\n' "$inst" >>"$inst/HOLLIBAR.INI"
  printf 'Nntp Enabled=YES\r\nNntp Server=127.0.0.1\r\nNntp Socket=%s\r\n' "$(cat "$run/port")" >>"$inst/HOLLIBAR.INI"
  printf 'Nntp Max Article Size=%s\r\nNntp Max List Size=%s\r\n' "$limit_kb" "$limit_kb" >>"$inst/HOLLIBAR.INI"
  { printf 'Sub Script()\r\n'; printf '%s\r\n' "$@"; printf 'End Sub\r\n'; } >"$inst/net/REPLY.EBS"
}

# Runs skylark, sampling its VmRSS and the size of its list and news files
# every 50 ms; sets status, max_rss (KB) and max_disk (bytes).
run_sky() {
  max_rss=0
  max_disk=0
  "$inst/skylark" net /sched /user=demo </dev/null >"$run/out.txt" 2>&1 &
  sky_pid=$!
  local ticks=0 rss disk
  while kill -0 "$sky_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$sky_pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    disk=$({ cat "$inst/allgroup.tmp" "$inst"/spool/news*.dat 2>/dev/null || true; } | wc -c)
    [ "$disk" -gt "$max_disk" ] && max_disk=$disk
    ticks=$((ticks + 1))
    if [ "$ticks" -gt 600 ]; then
      kill -9 "$sky_pid" 2>/dev/null || true
      wait "$sky_pid" 2>/dev/null || true
      sky_pid=
      fail "the run did not end within 30 s (VmRSS up to $max_rss KB, files up to $max_disk bytes)"
    fi
    sleep 0.05
  done
  status=0
  wait "$sky_pid" || status=$?
  sky_pid=
  echo "   exit $status, VmRSS up to $max_rss KB, files up to $max_disk bytes"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
bounded() {
  [ "$max_rss" -lt "$rss_limit_kb" ] || fail "$1: VmRSS reached $max_rss KB"
  [ "$max_disk" -le $(((limit_kb + 64) * 1024)) ] || fail "$1: files reached $max_disk bytes"
}

# A run against a server in MODE with the script lines given: it must end
# with exit 2 within the bounds.
endless_run() {
  local mode=$1
  shift
  start_server "$mode"
  configure "$@"
  run_sky
  [ "$status" = 2 ] || fail "exit $status against the $mode server: $(cat "$run/out.txt")"
  bounded "endless $mode"
}

echo "== an ARTICLE that never ends"
endless_run article 'GetMessage "a1","hostile.test","1","1","0"' 'GetMessage "a2","hostile.test","2","2","0"'
log_has "^ERR Article 1 from hostile.test is larger than $limit_kb KB (Nntp Max Article Size), left out" ||
  fail "no line for the article over the limit"
log_has "^ERR Article 1 did not end within $((2 * limit_kb)) KB: connection closed" || fail "no line for the closed connection"
! ls "$inst"/spool/news*.dat >/dev/null 2>&1 || fail "a news file was left: $(ls "$inst/spool")"
! tr -d '\r' <"$inst/net/success.log" | grep -q . || fail "success log: $(cat "$inst/net/success.log")"
stop_server

echo "== an ARTICLE whose body never ends"
endless_run body 'GetMessage "a1","hostile.test","1","1","0"'
# The run is over within a second on a quiet machine, so the 50 ms samples
# may see no file at all; the event log says the cap was met.
log_has "^ERR Article 1 from hostile.test is larger than $limit_kb KB (Nntp Max Article Size), left out" ||
  fail "no line for the body over the limit"
! ls "$inst"/spool/news*.dat >/dev/null 2>&1 || fail "a news file was left: $(ls "$inst/spool")"
stop_server

echo "== then a sound server"
start_server sound
configure 'GetMessage "a1","hostile.test","1","1","0"' 'GetMessage "a2","hostile.test","2","2","0"'
run_sky
[ "$status" = 0 ] || fail "exit $status against the sound server: $(cat "$run/out.txt")"
[ "$(tr -d '\r' <"$inst/net/success.log" | sort | tr '\n' ' ')" = "a1 a2 " ] || fail "success log: $(cat "$inst/net/success.log")"
pad=$(ls "$inst"/spool/news*.dat)
[ "$(grep -c '^A sound article\.$' "$pad")" = 2 ] || fail "articles in $pad: $(cat "$pad")"
rm -f "$inst"/spool/news*.dat
stop_server

echo "== a LIST that never ends"
printf 'old.group 0000000001 0000000001 y\r\n' >"$inst/groups.lst"
endless_run list "RefreshNewsgroups \"l1\",\"$inst/groups.lst\""
# (The samples may miss the list file on a quiet machine; the log line below
# says the cap was met.)
[ ! -e "$inst/allgroup.tmp" ] || fail "allgroup.tmp left behind ($(wc -c <"$inst/allgroup.tmp") bytes)"
[ "$(cat "$inst/groups.lst")" = "$(printf 'old.group 0000000001 0000000001 y\r\n')" ] || fail "the old list was changed"
log_has "^ERR The newsgroup list is larger than $limit_kb KB (Nntp Max List Size), left out" || fail "no line for the list"
stop_server

echo "== then a sound server"
start_server sound
configure "RefreshNewsgroups \"l1\",\"$inst/groups.lst\""
run_sky
[ "$status" = 0 ] || fail "exit $status against the sound server: $(cat "$run/out.txt")"
[ "$(tr -d '\r' <"$inst/groups.lst" | tr '\n' ' ')" = "sound.one 0000000002 0000000001 y sound.two 0000000000 0000000001 m " ] ||
  fail "list: $(cat "$inst/groups.lst")"
stop_server

echo "== a post whose article cannot be read"
start_server sound
# Regular by its type, and a read of it fails: the process's own memory at
# address 0.
configure 'Say "p1","alt.test","",0,"Unreadable","/proc/self/mem"'
run_sky
[ "$status" = 2 ] || fail "exit $status after a post that could not be read: $(cat "$run/out.txt")"
[ "$(cat "$run/notes" 2>/dev/null)" = cut ] || fail "the server saw: $(cat "$run/notes" 2>/dev/null)"
! tr -d '\r' <"$inst/net/success.log" | grep -q p1 || fail "the post is in the success log"
log_has "^ERR Error reading /proc/self/mem" || fail "no line for the read error"
stop_server

echo "nntp endless replies: ok"
