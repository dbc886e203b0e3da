#!/usr/bin/env bash
# Whole skylark runs collecting waiting articles from a news server that
# answers one group (g.one) badly: a HEAD reply that never ends, a BODY
# reply that never ends, GROUP replies with a negative, a 20-digit and a
# ten-digits-plus-one range, and a 211 followed by a list. Each run's memory
# (VmRSS) and the batches it writes are sampled while it runs; each must
# stay within `Nntp Max Article Size`, leave the forum file sound, say what
# went wrong and exit 2. Each is followed by a run against a sound server
# that must collect every article still waiting and exit 0.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/nntpwait
. "$src/tests/integration/lib.sh"
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/nntp-wait-hostile-XXXXXX)
server_pid=
sky_pid=
cleanup() {
  sk_stop "$sky_pid" kill -9 "$sky_pid"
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
  rm -f "$run/port"
  sk_bg server_pid perl "$here/hostile.pl" "$run/port" "$1" >"$run/server.log" 2>&1 </dev/null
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
  printf 'Nntp Max Article Size=%s\r\nForum File=%s/forum.txt\r\n' "$limit_kb" "$inst" >>"$inst/HOLLIBAR.INI"
  printf 'Sub Script()\r\nGetGroupArticles "t1","g.one","full"\r\nGetGroupArticles "t2","g.two","full"\r\nGetWaitingMessages "w"\r\nEnd Sub\r\n' \
    >"$inst/net/REPLY.EBS"
}

# Runs skylark, sampling its VmRSS and the size of its batches every 50 ms;
# sets status, max_rss (KB) and max_disk (bytes).
run_sky() {
  max_rss=0
  max_disk=0
  rm -f "$inst/net/net.log"
  sk_bg sky_pid "$inst/skylark" net /sched /user=demo </dev/null >"$run/out.txt" 2>&1
  local rss disk start=$SECONDS
  while kill -0 "$sky_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$sky_pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    disk=$({ stat -c %s "$inst"/spool/news*.dat 2>/dev/null || true; } | awk '{ s += $1 } END { print s + 0 }')
    [ "$disk" -gt "$max_disk" ] && max_disk=$disk
    if [ $((SECONDS - start)) -gt 30 ]; then
      kill -9 "$sky_pid" 2>/dev/null || true
      wait "$sky_pid" 2>/dev/null || true
      sky_pid=
      fail "the run did not end within 30 s (VmRSS up to $max_rss KB, batches up to $max_disk bytes)"
    fi
    sleep 0.05
  done
  status=0
  wait "$sky_pid" || status=$?
  sky_pid=
  echo "   exit $status, VmRSS up to $max_rss KB, batches up to $max_disk bytes"
}

log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
forum_is() {
  local want
  want=$(printf 'g.one %s some text\r\ng.two %s\r\n' "$1" "$2")
  [ "$(cat "$inst/forum.txt")" = "$want" ] || fail "$3: forum file: $(cat -A "$inst/forum.txt")"
}
# The entries of every batch in the spool: "group number" per article.
entries() {
  cat "$inst"/spool/news*.dat 2>/dev/null | tr -d '\r' | sed -n 's/^Message-ID: <\(g\.[a-z]*\)\.\([0-9]*\)@hostile.test>$/\1 \2/p' | sort | tr '\n' ' '
}

# hostile MODE ONE-AFTER TWO-AFTER LOG-LINE...
hostile() {
  local mode=$1 one_after=$2 two_after=$3 line
  shift 3
  echo "== g.one answered by a $mode server"
  rm -f "$inst"/spool/* "$inst/import.dat"
  printf 'g.one 0000000000 some text\r\ng.two 0000000000\r\n' >"$inst/forum.txt"
  start_server "$mode"
  configure
  run_sky
  [ "$status" = 2 ] || fail "exit $status against the $mode server: $(cat "$run/out.txt")"
  [ "$max_rss" -lt "$rss_limit_kb" ] || fail "$mode: VmRSS reached $max_rss KB"
  [ "$max_disk" -le $(((limit_kb + 64) * 1024)) ] || fail "$mode: batches reached $max_disk bytes"
  for line in "$@"; do log_has "$line" || fail "$mode: no line \"$line\""; done
  forum_is "$one_after" "$two_after" "$mode"
  # Nothing of g.one is in a batch.
  case "$(entries)" in *g.one*) fail "$mode: g.one articles stored: $(entries)" ;; esac
  stop_server

  echo "   then a sound server"
  rm -f "$inst"/spool/* "$inst/import.dat"
  start_server sound
  configure
  run_sky
  [ "$status" = 0 ] || fail "exit $status against the sound server after $mode: $(cat "$run/out.txt")"
  forum_is 0000000003 0000000002 "sound after $mode"
  local want="" n
  for n in $(seq $((10#$one_after + 1)) 3); do want="${want}g.one $n "; done
  for n in $(seq $((10#$two_after + 1)) 2); do want="${want}g.two $n "; done
  [ "$(entries)" = "$want" ] || fail "sound after $mode: stored \"$(entries)\", wanted \"$want\""
  stop_server
}

hostile head 0000000001 0000000000 \
  "^ERR Article 1 from g.one is larger than $limit_kb KB (Nntp Max Article Size), left out" \
  "^ERR Article 1 did not end within $((2 * limit_kb)) KB: connection closed"
hostile body 0000000001 0000000000 \
  "^ERR Article 1 from g.one is larger than $limit_kb KB (Nntp Max Article Size), left out" \
  "^ERR Article 1 did not end within $((2 * limit_kb)) KB: connection closed"
hostile negative 0000000000 0000000002 \
  "^ERR Can't get waiting messages from g.one, unusable GROUP reply: 211 5 -5 -1 g.one"
hostile twenty 0000000000 0000000002 \
  "^ERR Can't get waiting messages from g.one, article numbers past 9999999999 are not collected: 211 5 18446744073709551610 18446744073709551615 g.one"
hostile past 0000000000 0000000002 \
  "^ERR Can't get waiting messages from g.one, article numbers past 9999999999 are not collected: 211 2 9999999999 10000000000 g.one"
hostile list 0000000000 0000000000 \
  "^ERR The reply to HEAD 1 does not answer it, connection closed: 1 "
echo "nntp waiting-article collection against hostile replies: ok"
