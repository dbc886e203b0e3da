#!/usr/bin/env bash
# Collects the same 2,000 articles of about 4 KB, all of one group of a
# private INN, with skylark (GetWaitingMessages, mode 'f', no killfile),
# with suck and with slrnpull, and prints articles per second for each and
# the ratios. skylark's time runs from its start to the moment its rnews
# batch is on the importer's list; suck's and slrnpull's are their whole
# runs.
#
#   bash bench/nntpwait/run.sh [build dir]   (default: a Release build in build/bench)
#   REPEAT=3 COUNT=2000                       (environment, optional)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. tests/integration/nntp/inn.sh

build=${1:-build/bench}
repeat=${REPEAT:-3}
count=${COUNT:-2000}

[ -x "$INN_BIN/innd" ] || { echo "needs INN (Debian package inn2)"; exit 1; }
command -v suck >/dev/null || { echo "needs suck (Debian package suck)"; exit 1; }
command -v slrnpull >/dev/null || { echo "needs slrnpull (Debian package slrnpull)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "INN runs as the news user: run as root"; exit 1; }
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-nntpwait-XXXXXX)
chmod 755 "$work"
cleanup() { inn_stop; rm -rf "$work"; }
trap cleanup EXIT

INN_GROUPS="local.bench y"
inn_start "$work/inn"
echo "== filling local.bench with $count articles"
FILL_LINES=55 perl tests/integration/nntpwait/fill.pl "$INN_PORT" local.bench "$count" bench "benchmark article %n"
for _ in $(seq 100); do
  [ -s "$work/inn/spool/articles/local/bench/$count" ] && break
  sleep 0.1
done

inst=$work/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"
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
Forum File=$inst/forum.txt
New Message Limit=$count
INI
printf 'Sub Script()\r\nGetGroupArticles "g","local.bench","full"\r\nGetWaitingMessages "w"\r\nEnd Sub\r\n' >"$work/REPLY.EBS"
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

skylark_once() {
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/success.log"
  cp "$work/REPLY.EBS" "$inst/net/REPLY.EBS"
  printf 'local.bench 0000000000\r\n' >"$inst/forum.txt"
  local t got
  t=$(perl bench/nntp/timed.pl "$inst/import.dat" -- "$inst/skylark" net /sched /user=bench)
  got=$(grep -c '^#! rnews ' "$inst"/spool/news*.dat)
  [ "$got" = "$count" ] || { echo "skylark stored $got articles, not $count" >&2; exit 1; }
  echo "$t"
}

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }

suck_once() {
  local d=$work/suck start end got
  rm -rf "$d"
  mkdir -p "$d/data" "$d/tmp" "$d/msgs"
  printf 'local.bench 0\n' >"$d/data/sucknewsrc"
  start=$(date +%s.%N)
  (cd "$d" && suck 127.0.0.1 -N "$INN_PORT" -m -H -K -q -c -dd "$d/data" -dt "$d/tmp" -dm "$d/msgs" \
    </dev/null >"$d/suck.out" 2>&1) || { cat "$d/suck.out" >&2; exit 1; }
  end=$(date +%s.%N)
  got=$(find "$d/msgs" -type f | wc -l)
  [ "$got" = "$count" ] || { echo "suck stored $got articles, not $count" >&2; exit 1; }
  elapsed "$start" "$end"
}

slrnpull_once() {
  local d=$work/slrnpull start end got
  rm -rf "$d"
  mkdir -p "$d/data" "$d/news" "$d/out.going/rejects"
  # Group, how many articles at most, days before expiry, headers only (0: no).
  printf 'local.bench %d 14 0\n' "$count" >"$d/slrnpull.conf"
  start=$(date +%s.%N)
  slrnpull -d "$d" -h "127.0.0.1:$INN_PORT" --no-post </dev/null >"$d/out.txt" 2>&1 ||
    { cat "$d/out.txt" "$d/log" >&2; exit 1; }
  end=$(date +%s.%N)
  got=$(find "$d/news/local/bench" -type f -name '[0-9]*' | wc -l)
  [ "$got" = "$count" ] || { echo "slrnpull stored $got articles, not $count" >&2; cat "$d/log" >&2; exit 1; }
  elapsed "$start" "$end"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "== $repeat runs each"
s_times=()
k_times=()
p_times=()
for _ in $(seq "$repeat"); do
  s_times+=("$(skylark_once)")
  k_times+=("$(suck_once)")
  p_times+=("$(slrnpull_once)")
done
s=$(printf '%s\n' "${s_times[@]}" | median)
k=$(printf '%s\n' "${k_times[@]}" | median)
p=$(printf '%s\n' "${p_times[@]}" | median)
echo "skylark runs: ${s_times[*]}; suck: ${k_times[*]}; slrnpull: ${p_times[*]}"
awk -v n="$count" -v s="$s" -v k="$k" -v p="$p" -v r="$repeat" 'BEGIN {
  printf "skylark:  %d articles in %.3f s (median of %d): %.0f articles/s\n", n, s, r, n / s
  printf "suck:     %d articles in %.3f s (median of %d): %.0f articles/s\n", n, k, r, n / k
  printf "slrnpull: %d articles in %.3f s (median of %d): %.0f articles/s\n", n, p, r, n / p
  printf "ratio:    skylark %.2fx suck (goal >= 1.5x), %.2fx slrnpull\n", k / s, p / s
}'
