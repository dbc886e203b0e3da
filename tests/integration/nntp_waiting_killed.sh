#!/usr/bin/env bash
# Waiting-article collection from a private INN, killed with SIGKILL at
# random moments again and again (ten kills by default: some at a random
# time early in the run, during start-up, recovery and connecting; the
# others once the collection has passed a random point of what is left,
# so that kills fall in every group and between them).
# After every kill the forum file must be sound: every line as it was but
# for its ten digits, and no number going backwards. Then one normal run
# must finish the collection: every article INN holds is in the batches,
# none of them lost, and at most one article stored twice per kill (the one
# whose entry was being written when the run died).
#
# NNTP_KILLS (default 10) sets the number of killed runs, NNTP_KILL_SEED
# the random seed (printed, so a failing order can be replayed).
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/nntpwait
. "$src/tests/integration/nntp/inn.sh"

[ -x "$INN_BIN/innd" ] || { echo "inn2 is not installed"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "INN runs as the news user: needs root"; exit 77; fi
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done
kills_wanted=${NNTP_KILLS:-10}
seed=${NNTP_KILL_SEED:-$$}
RANDOM=$seed
echo "seed $seed"

run=$(mktemp -d /tmp/nntp-wait-killed-XXXXXX)
chmod 755 "$run"
sky_pid=
cleanup() {
  sk_stop "$sky_pid" kill -9 "$sky_pid"
  inn_stop
}
sk_on_exit cleanup "$run"
sk_xdg "$run"
export TZ=UTC

inn=$run/inn
inst=$run/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

INN_GROUPS="local.a y
local.b y
local.c y"
inn_start "$inn"
declare -A count=([local.a]=2500 [local.b]=800 [local.c]=400)
echo "== filling: ${count[local.a]} + ${count[local.b]} + ${count[local.c]} articles"
fill() { perl "$here/fill.pl" "$INN_PORT" "$@" || fail "filling $*"; }
fill local.a "${count[local.a]}" ka
fill local.b "${count[local.b]}" kb
fill local.c "${count[local.c]}" kc
last_of() { ls "$inn/spool/articles/$(printf '%s' "$1" | tr . /)" 2>/dev/null | grep -c '^[0-9]*$' || true; }
for _ in $(seq 200); do
  [ "$(last_of local.a)" = "${count[local.a]}" ] && [ "$(last_of local.c)" = "${count[local.c]}" ] &&
    [ "$(last_of local.b)" = "${count[local.b]}" ] && break
  sleep 0.1
done
[ "$(last_of local.a)" = "${count[local.a]}" ] || fail "INN holds $(last_of local.a) articles of local.a"

cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
Auto Terminate Time=1
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Server=127.0.0.1
Nntp Socket=$INN_PORT
Spool Path=$inst/spool/
Socket Timeout=30
Forum File=$inst/forum.txt
New Message Limit=100000
INI
printf 'local.a 0000000000 text after a\r\nlocal.b 0000000000\r\nlocal.c 0000000000 c\r\n' >"$inst/forum.txt"
{
  printf 'Sub Script()\r\n'
  printf 'GetGroupArticles "ga","local.a","full"\r\n'
  printf 'GetGroupArticles "gb","local.b","headers"\r\n'
  printf 'GetGroupArticles "gc","local.c","full"\r\n'
  printf 'GetWaitingMessages "w1"\r\n'
  printf 'End Sub\r\n'
} >"$run/REPLY.EBS"

numbers() { tr -d '\r' <"$inst/forum.txt" | sed -n 's/^local\.[abc] \([0-9]\{10\}\).*/\1/p' | tr '\n' ' '; }
# The forum file as it must look with the numbers given.
forum_with() { printf 'local.a %010d text after a\r\nlocal.b %010d\r\nlocal.c %010d c\r\n' "$@"; }

kills=0
runs=0
before=(0 0 0)
while [ "$kills" -lt "$kills_wanted" ]; do
  runs=$((runs + 1))
  [ "$runs" -le $((kills_wanted + 4)) ] || fail "only $kills of $runs runs could be killed"
  cp "$run/REPLY.EBS" "$inst/net/REPLY.EBS"
  total=$((${count[local.a]} + ${count[local.b]} + ${count[local.c]}))
  done_now=$((before[0] + before[1] + before[2]))
  left=$((total - done_now))
  sk_bg sky_pid "$inst/skylark" net /sched /user=newsreader </dev/null >"$run/out.txt" 2>&1
  if [ $((RANDOM % 4)) = 0 ]; then
    at=$(printf '0.%03d s' $((RANDOM % 400 + 10)))
    sleep "${at% s}"
  else
    # Somewhere in an even share of what is left, then a few ms more so
    # the kill falls anywhere within an article.
    target=$((done_now + 1 + RANDOM * 2 * left / (32768 * (kills_wanted - kills + 1))))
    # Never the very end: a run that finishes would not be killed.
    [ "$target" -le $((total - 5)) ] || target=$((total - 5))
    at="collection at $target"
    for _ in $(seq 6000); do
      n=$(numbers)
      read -r -a cur <<<"$n"
      [ "${#cur[@]}" = 3 ] && [ $((10#${cur[0]} + 10#${cur[1]} + 10#${cur[2]})) -ge "$target" ] && break
      kill -0 "$sky_pid" 2>/dev/null || break
      sleep 0.005
    done
    sleep "$(printf '0.%03d' $((RANDOM % 20)))"
  fi
  if kill -9 "$sky_pid" 2>/dev/null; then
    wait "$sky_pid" 2>/dev/null || true
    kills=$((kills + 1))
    sky_pid=
  else
    status=0
    wait "$sky_pid" || status=$?
    sky_pid=
    fail "run $runs ended by itself (exit $status) before $kills_wanted kills: make the groups larger"
  fi
  read -r -a now <<<"$(numbers)"
  [ "${#now[@]}" = 3 ] || fail "after kill $kills the forum file is broken: $(cat -A "$inst/forum.txt")"
  [ "$(cat "$inst/forum.txt")" = "$(forum_with "$((10#${now[0]}))" "$((10#${now[1]}))" "$((10#${now[2]}))")" ] ||
    fail "after kill $kills the forum file is broken: $(cat -A "$inst/forum.txt")"
  for i in 0 1 2; do
    [ $((10#${now[$i]})) -ge "${before[$i]}" ] || fail "after kill $kills a number went back: ${before[*]} -> ${now[*]}"
    before[$i]=$((10#${now[$i]}))
  done
  echo "kill $kills at $at: forum at ${before[*]}"
done

echo "== a normal run finishes the collection"
cp "$run/REPLY.EBS" "$inst/net/REPLY.EBS"
status=0
timeout 600 "$inst/skylark" net /sched /user=newsreader </dev/null >"$run/out.txt" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  # Said plainly when it is the start-up hand-over: a batch that a killed
  # run had put on the to-do list but not yet unmarked is offered again,
  # and the list refuses what it holds already.
  for f in $(tr -d '\r' <"$inst/net/net.log" | sed -n 's/^ERR Error queuing \([^ ]*\) (import.*/\1/p'); do
    perl "$src/tests/integration/pop3/todo.pl" "$inst/import.dat" | grep -qF "$f" &&
      echo "NOTE: $f was on the to-do list already when start-up recovery queued it again"
  done
  fail "the normal run ended with $status: $(cat "$run/out.txt")"
fi
[ "$(cat "$inst/forum.txt")" = "$(forum_with "${count[local.a]}" "${count[local.b]}" "${count[local.c]}")" ] ||
  fail "forum file: $(cat -A "$inst/forum.txt")"
! ls "$inst"/spool/*.pending >/dev/null 2>&1 || fail "pending marks left: $(ls "$inst"/spool/*.pending)"
batches=("$inst"/spool/news*.dat)
records=$(perl "$src/tests/integration/pop3/todo.pl" "$inst/import.dat")
for f in "${batches[@]}"; do
  # A kill between creating a batch and writing its pending mark leaves it
  # empty and unmarked: nothing was collected into it, so nothing is lost.
  [ -s "$f" ] || continue
  printf '%s\n' "$records" | grep -F "$f" | grep -qw 64 || fail "$f ($(wc -c <"$f") bytes) not queued as an rnews batch: $records"
done
echo "${#batches[@]} batches"

sp=$inn/spool/articles
dups=0
check() {
  local out
  out=$(DUPS=$kills QUIET=1 perl "$here/checkbatch.pl" "$sp" "$@" -- "${batches[@]}") || fail "$1: $out"
  echo "$out"
  dups=$((dups + $(printf '%s\n' "$out" | sed -n 's/.* dup \([0-9]*\)$/\1/p')))
}
check local.a whole
check local.b head
check local.c whole
[ "$dups" -le "$kills" ] || fail "$dups articles stored twice after $kills kills"
echo "PASS: $kills kills, $dups articles stored twice"
