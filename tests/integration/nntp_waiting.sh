#!/usr/bin/env bash
# The collection of waiting articles by whole skylark sessions against a
# private INN on loopback. A large group is filled with INN's own posting
# path, cross-posts join two groups, articles come with and without Lines
# headers, and a killfile drops, keeps or cuts articles. The rnews batches
# are parsed entry by entry and compared with the articles INN stores, and
# fed with INN's own rnews to a second, empty INN whose articles must equal
# the first one's. A
# run is killed with SIGKILL in the middle of the large group; the next run
# hands over what the killed one left and goes on, so that every article is
# there once, and at most the one in progress twice.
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
big=${NNTP_WAIT_BIG:-4000}

run=$(mktemp -d /tmp/nntp-wait-XXXXXX)
chmod 755 "$run"
first=
second=
cleanup() {
  [ -n "${sky_pid:-}" ] && kill -9 "$sky_pid" 2>/dev/null
  sk_stop "${sky_pid:-}"
  inn_stop
  # Both servers, when the second one was started.
  local s
  for s in "$first" "$second"; do
    [ -n "$s" ] || continue
    read -r INN_DIR INN_PID INN_AUTH_PID <<<"$s"
    inn_stop
  done
}
sk_on_exit cleanup "$run"
sk_xdg "$run"
export TZ=UTC

inn=$run/inn
inst=$run/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

INN_GROUPS="local.big y
local.x y
local.y y
local.kill y
local.skip y"
inn_start "$inn"

echo "== filling: $big articles in local.big, cross-posts, killfile cases"
fill() { perl "$here/fill.pl" "$INN_PORT" "$@" || fail "filling $*"; }
fill local.big "$big" big
fill local.x 15 xonly
fill local.y,local.x 20 cross
fill local.y 10 yonly
FILL_LINES=3 fill local.y 4 yk "keep this %n"
fill local.kill 6 spam "make MONEY fast %n"
FILL_LINES=40 fill local.kill 5 long "long one %n"
FILL_LINES=3 fill local.kill 5 short "short one %n"
fill local.skip 3 skip
# Posted articles reach the spool a moment later.
last_of() { ls "$inn/spool/articles/$(printf '%s' "$1" | tr . /)" 2>/dev/null | grep -c '^[0-9]*$' || true; }
for i in $(seq 100); do
  [ "$(last_of local.big)" = "$big" ] && [ "$(last_of local.kill)" = 16 ] && [ "$(last_of local.skip)" = 3 ] && break
  sleep 0.1
done
[ "$(last_of local.big)" = "$big" ] || fail "INN holds $(last_of local.big) articles of local.big"

cat >"$inst/kill.ini" <<'INI'
[Group1]
GroupPattern=local.kill
Action=KILL
Pattern1=spam
[Group2]
GroupPattern=local.k*
Action=HEADER
Lines=30
LinesMode=MORE
[Group3]
GroupPattern=local.y
Action=KEEP
Pattern1=keep
[spam]
Filter1=Subject: *make money*
[keep]
Filter1=Subject: keep*
Filter2=From: *@lab.test>
INI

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
Nntp Killfile=$inst/kill.ini
INI
# A line for a group without a mode, one the server does not have, and
# text after the numbers that must stay as it is.
printf 'local.big 0000000000 big one\r\nlocal.skip 0000000000\r\nlocal.x 0000000000\r\nlocal.y 0000000000 y\r\nlocal.none 0000000000\r\nlocal.kill 0000000000\r\n' >"$inst/forum.txt"
{
  printf 'Sub Script()\r\n'
  printf 'GetGroupArticles "gb","local.big","full"\r\n'
  printf 'GetGroupArticles "gx","local.x","full"\r\n'
  printf 'GetGroupArticles "gy","local.y","headers"\r\n'
  printf 'GetGroupArticles "gn","local.none","full"\r\n'
  printf 'GetGroupArticles "gk","local.kill","full"\r\n'
  printf 'GetWaitingMessages "w1"\r\n'
  printf 'End Sub\r\n'
} >"$inst/net/REPLY.EBS"
cp "$inst/net/REPLY.EBS" "$run/REPLY.EBS"

number_of() { tr -d '\r' <"$inst/forum.txt" | sed -n "s/^$1 \([0-9]\{10\}\).*/\1/p"; }

echo "== first run, killed with SIGKILL in the middle of local.big"
"$inst/skylark" net /sched /user=newsreader </dev/null >"$run/out1.txt" 2>&1 &
sky_pid=$!
sk_track "$sky_pid"
killed_at=
for i in $(seq 3000); do
  n=$(number_of local.big)
  if [ $((10#$n)) -ge $((big / 3)) ]; then
    kill -9 "$sky_pid"
    killed_at=$((10#$n))
    break
  fi
  kill -0 "$sky_pid" 2>/dev/null || break
  sleep 0.005
done
wait "$sky_pid" 2>/dev/null || true
sky_pid=
[ -n "$killed_at" ] || fail "the first run was not caught in the middle of local.big"
after_kill=$((10#$(number_of local.big)))
[ "$after_kill" -lt "$big" ] || fail "local.big was finished before the kill"
ls "$inst"/spool/news*.dat.pending >/dev/null 2>&1 || fail "no pending mark left by the killed run"
echo "killed at article $after_kill of $big"

echo "== second run: the leftover batch is handed over, collection goes on"
cp "$run/REPLY.EBS" "$inst/net/REPLY.EBS"
status=0
timeout 300 "$inst/skylark" net /sched /user=newsreader </dev/null >"$run/out2.txt" 2>&1 || status=$?
[ "$status" = 0 ] || fail "second run ended with $status: $(cat "$run/out2.txt")"
tr -d '\r' <"$inst/net/net.log" | grep -q "Recovered .*news.*\.dat of an interrupted run" || fail "no recovery line"
! ls "$inst"/spool/*.pending >/dev/null 2>&1 || fail "pending marks left: $(ls "$inst"/spool/*.pending)"

# Every batch is on the to-do list, as an rnews batch for the user.
records=$(perl "$src/tests/integration/pop3/todo.pl" "$inst/import.dat")
batches=()
for f in "$inst"/spool/news*.dat; do
  printf '%s\n' "$records" | grep -F "$f" | grep -q 'newsreader' || fail "$f not queued: $records"
  printf '%s\n' "$records" | grep -F "$f" | grep -qw 64 || fail "$f not queued as an rnews batch: $records"
  batches+=("$f")
done
echo "${#batches[@]} batches"

# The forum file: every collected group at its last article, the others
# untouched, the text after the numbers kept.
want=$(printf 'local.big %010d big one\r\nlocal.skip 0000000000\r\nlocal.x %010d\r\nlocal.y %010d y\r\nlocal.none 0000000000\r\nlocal.kill %010d\r\n' \
  "$big" "$(last_of local.x)" "$(last_of local.y)" "$(last_of local.kill)")
[ "$(cat "$inst/forum.txt")" = "$want" ] || fail "forum file: $(cat -A "$inst/forum.txt")"
tr -d '\r' <"$inst/net/net.log" | grep -q "Can't get waiting messages from local.none, 411" || fail "no line for local.none"
tr -d '\r' <"$inst/net/net.log" | grep -q "Filtered article <cross.1@lab.test>" || fail "no Filtered article line"
for t in w1 gb gx gy gn gk; do grep -qx "$t"$'\r' "$inst/net/success.log" || fail "success log lacks $t"; done

echo "== the batches against INN's articles"
sp=$inn/spool/articles
DUPS=1 perl "$here/checkbatch.pl" "$sp" local.big whole -- "${batches[@]}" || fail "local.big"
perl "$here/checkbatch.pl" "$sp" local.x whole -- "${batches[@]}" || fail "local.x"
# Cross-posts were taken in local.x already; "keep" articles are kept whole
# by the killfile although the group takes headers.
perl "$here/checkbatch.pl" "$sp" local.y head 'of cross$=none' '^keep this=whole' -- "${batches[@]}" || fail "local.y"
perl "$here/checkbatch.pl" "$sp" local.kill whole '^make MONEY=none' '^long one=head' -- "${batches[@]}" || fail "local.kill"
# Nothing of the group without a mode.
if perl "$here/checkbatch.pl" "$sp" local.skip none -- "${batches[@]}" >/dev/null; then :; else fail "local.skip"; fi
echo "== the batches fed with rnews to a second, empty INN"
# inn.sh keeps one server's ids: the first one's are put aside meanwhile.
first="$INN_DIR $INN_PID $INN_AUTH_PID"
INN_PID=
INN_AUTH_PID=
inn_start "$run/inn2"
second="$INN_DIR $INN_PID $INN_AUTH_PID"
# Here localhost is a peer that feeds articles.
printf 'peer ME {\n  hostname: "localhost, 127.0.0.1"\n}\n' >"$run/inn2/etc/incoming.conf"
INNCONF=$run/inn2/etc/inn.conf "$INN_BIN/ctlinnd" -s reload incoming.conf test || fail "reload incoming.conf"
# rnews waits on the server's delayed reply once per article (about 20 ms
# here), so the entries are dealt into eight batches fed side by side.
perl -e 'my @out; open($out[$_], ">:raw", "$ARGV[0].$_") for 0 .. 7; my $n = 0;
  for my $b (@ARGV[1 .. $#ARGV]) { open(my $f, "<:raw", $b); local $/; my $d = <$f>;
    while ($d =~ /\G(#! rnews (\d+) *\r\n)/gc) { my $e = $1 . substr($d, pos($d), $2); pos($d) += $2;
      print { $out[$n++ % 8] } $e } }' "$run/feed" "${batches[@]}"
feeders=()
for i in 0 1 2 3 4 5 6 7; do
  INNCONF=$run/inn2/etc/inn.conf setpriv --reuid=news --regid=news --init-groups \
    "$INN_BIN/rnews" -a -r 127.0.0.1 -P "$INN_PORT" <"$run/feed.$i" &
  feeders+=($!)
  sk_track "$!"
done
for p in "${feeders[@]}"; do wait "$p" || fail "rnews failed"; done
# rnews offers each article with IHAVE and innd has stored it when it
# answers: nothing to wait for.
perl "$here/rnewscmp.pl" "$inn/spool/articles" "$run/inn2/spool/articles" "${batches[@]}" || fail "second INN"
echo "PASS"
