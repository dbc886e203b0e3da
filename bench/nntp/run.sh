#!/usr/bin/env bash
# Fetches the same 500 articles of about 4 KB from the same private INN with
# skylark (GetMessage lines by Message-ID, one session) and with suck (one
# run over the group), and prints articles per second for each and their
# ratio. skylark's time runs from its start to the moment its article
# scratchpad is on the importer's list; suck's is its whole run.
#
#   bash bench/nntp/run.sh [build dir]   (default: a Release build in build/bench)
#   REPEAT=3 COUNT=500                    (environment, optional)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. tests/integration/nntp/inn.sh

build=${1:-build/bench}
repeat=${REPEAT:-3}
count=${COUNT:-500}

[ -x "$INN_BIN/innd" ] || { echo "needs INN (Debian package inn2)"; exit 1; }
command -v suck >/dev/null || { echo "needs suck (Debian package suck)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "INN runs as the news user: run as root"; exit 1; }
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-nntp-XXXXXX)
chmod 755 "$work"
cleanup() { inn_stop; rm -rf "$work"; }
trap cleanup EXIT

INN_GROUPS="local.bench y"
inn_start "$work/inn"
echo "== filling local.bench with $count articles"
perl bench/nntp/fill.pl "$INN_PORT" local.bench "$count"
# The last one is in the spool before anyone reads.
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
INI
{
  printf 'Sub Script()\r\n'
  for i in $(seq "$count"); do printf 'GetMessage "g%d","local.bench","<bench%d@lab.test>","%d","0"\r\n' "$i" "$i" "$i"; done
  printf 'End Sub\r\n'
} >"$inst/net/REPLY.EBS"
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

skylark_once() {
  rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/success.log"
  local t
  t=$(perl bench/nntp/timed.pl "$inst/import.dat" -- "$inst/skylark" net /sched /user=bench)
  local got
  got=$(grep -c '^==========$' "$inst"/spool/news*.dat)
  [ "$got" = "$count" ] || { echo "skylark stored $got articles, not $count"; exit 1; }
  echo "$t"
}

suck_once() {
  local d=$work/suck
  rm -rf "$d"
  mkdir -p "$d/data" "$d/tmp" "$d/msgs"
  printf 'local.bench 0\n' >"$d/data/sucknewsrc"
  local start end
  start=$(date +%s.%N)
  (cd "$d" && suck 127.0.0.1 -N "$INN_PORT" -m -H -K -q -c -dd "$d/data" -dt "$d/tmp" -dm "$d/msgs" \
    </dev/null >"$d/suck.out" 2>&1) || { cat "$d/suck.out"; exit 1; }
  end=$(date +%s.%N)
  local got
  got=$(find "$d/msgs" -type f | wc -l)
  [ "$got" = "$count" ] || { echo "suck stored $got articles, not $count"; cat "$d/suck.out"; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' 
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "== $repeat runs each"
s_times=()
k_times=()
for _ in $(seq "$repeat"); do
  s_times+=("$(skylark_once)")
  k_times+=("$(suck_once)")
done
s=$(printf '%s\n' "${s_times[@]}" | median)
k=$(printf '%s\n' "${k_times[@]}" | median)
awk -v n="$count" -v s="$s" -v k="$k" -v r="$repeat" 'BEGIN {
  printf "skylark: %d articles in %.3f s (median of %d): %.0f articles/s\n", n, s, r, n / s
  printf "suck:    %d articles in %.3f s (median of %d): %.0f articles/s\n", n, k, r, n / k
  printf "ratio:   skylark %.2fx suck (goal >= 1.5x)\n", k / s
}' 
