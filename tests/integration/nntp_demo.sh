#!/usr/bin/env bash
# The demo's NNTP part on its own: a skylark session against the demo news
# server with the demo's settings and script lines. Both posts are taken,
# the list holds the demo's groups, the two articles the server has are in
# the article scratchpad (the follow-up posted just before is fetched by
# number too), and the one it lacks is recorded as done.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"
. "$src/tools/demo/nntp-demo.sh"
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done
run=$(mktemp -d /tmp/nntp-demo-XXXXXX)
sk_on_exit demo_nntp_stop "$run"
sk_xdg "$run"
mkdir -p "$run/net" "$run/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$run/"
SK_EVENT_LOG=$run/net/net.log

demo_nntp_start "$run"
sk_track "$DEMO_NNTP_PID"
{
  printf '[Main]\nMessage Path=%s/\nStop Import=YES\n[service net]\n' "$run"
  printf 'Auto Terminate Time=1\nSmtp Rx Enabled=NO\nPop3 Enabled=NO\nSpool Path=%s/spool/\n' "$run"
  demo_nntp_settings
} >"$run/HOLLIBAR.INI"
{ printf 'Sub Script()\r\n'; demo_nntp_script "$run"; printf 'End Sub\r\n'; } >"$run/net/REPLY.EBS"
timeout 60 "$run/skylark" net /sched /user=demo </dev/null >"$run/out.txt" 2>&1 || fail "skylark: $(cat "$run/out.txt")"

success=$(tr -d '\r' <"$run/net/success.log" | sort | tr '\n' ' ')
[ "$success" = "news1 news2 news3 news4 news5 news6 " ] || fail "success log: $success"
[ ! -e "$run/net/news-new.txt" ] && [ ! -e "$run/net/news-reply.txt" ] || fail "posted files left"
tr -d '\r' <"$run/newsgroups.lst" | grep -q '^demo.test 0000000001 0000000001 y$' || fail "list: $(cat "$run/newsgroups.lst")"
pad=$(ls "$run"/spool/news*.dat)
[ "$(grep -c '^==========$' "$pad")" = 2 ] || fail "articles in $pad: $(cat "$pad")"
grep -q '^demo/general #1, from Ada_Lovelace, [0-9]* chars, Dec 16 08:00 26 *$' "$pad" || fail "summary 1: $(head -3 "$pad")"
grep -q '^demo/general #2, from Bob_the_Builder, [0-9]* chars, Dec 16 08:30 26 *$' "$pad" || fail "summary 2"
grep -q '^Comment to 1$' "$pad" || fail "no Comment to line"
grep -q '^\.\.A line that begins with a dot' "$pad" || fail "doubled dot not kept"
tr -d '\r' <"$run/net/net.log" | grep -q '^ERR Can.t get <gone@demo.example.test> from demo.general, article not available' ||
  fail "no line for the missing article"
echo "nntp demo peer: ok"
