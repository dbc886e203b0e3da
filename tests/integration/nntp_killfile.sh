#!/usr/bin/env bash
# A killfile the run cannot use as the reader wrote it is said in the event
# log and makes the run end with 2, and never kills more than the user
# asked for: whole sessions against a private INN collect a group with
# spam in it through a sound killfile (the spam is dropped, exit 0), a
# missing one, one with a NUL byte in its filter and one with a CR without
# LF in its group section (each logged, the spam collected, exit 2).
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

run=$(mktemp -d /tmp/nntp-killfile-XXXXXX)
chmod 755 "$run"
cleanup() {
  inn_stop
}
sk_on_exit cleanup "$run"
sk_xdg "$run"
export TZ=UTC

inn=$run/inn
inst=$run/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

INN_GROUPS="local.kill y"
inn_start "$inn"
# Readers are turned away above a load average (16 by default), which a
# machine busy with builds reaches: each reader connection reads this anew.
sed -i 's/^nnrpdloadlimit:.*/nnrpdloadlimit: 0/' "$inn/etc/inn.conf"
perl "$here/fill.pl" "$INN_PORT" local.kill 4 spam "make MONEY fast %n" >"$run/fill.out" 2>&1 || fail "filling: $(cat "$run/fill.out")"
perl "$here/fill.pl" "$INN_PORT" local.kill 3 fine "a question %n" >"$run/fill.out" 2>&1 || fail "filling: $(cat "$run/fill.out")"
for _ in $(seq 100); do
  [ "$(ls "$inn/spool/articles/local/kill" 2>/dev/null | grep -c '^[0-9]*$')" = 7 ] && break
  sleep 0.1
done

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
Nntp Killfile=$inst/kill.ini
INI

# session WANT: one run collecting local.kill from the start.
SK_SESSION_ARGS=(/sched /user=newsreader)
before_session() {
  rm -f "$inst"/spool/* "$inst/import.dat" "$inst/net/net.log"
  printf 'local.kill 0000000000\r\n' >"$inst/forum.txt"
  printf 'Sub Script()\r\nGetGroupArticles "gk","local.kill","full"\r\nGetWaitingMessages "w1"\r\nEnd Sub\r\n' \
    >"$inst/net/REPLY.EBS"
}
# spam FATE: what the batches hold of the spam (the rest is whole).
spam() {
  perl "$here/checkbatch.pl" "$inn/spool/articles" local.kill whole "^make MONEY=$1" -- "$inst"/spool/news*.dat \
    || fail "batches"
}
logged() { tr -d '\r' <"$inst/net/net.log" | grep -c -F -- "$1" || true; }

sound=$'[Group1]\r\nGroupPattern=local.*\r\nAction=KILL\r\nPattern1=spam\r\n[spam]\r\nFilter1=Subject: *make money*\r\nFilter2=From: *\r\n'

echo "== a sound killfile"
printf '%s' "$sound" >"$inst/kill.ini"
session 0
spam none
[ "$(logged 'Killfile')" = 0 ] || fail "a sound killfile was complained about"

echo "== a missing killfile"
rm -f "$inst/kill.ini"
session 2
spam whole
[ "$(logged "Killfile $inst/kill.ini is missing: articles are collected unfiltered")" = 1 ] || fail "no line for it"

echo "== a NUL byte in a filter"
printf '%s' "$sound" | perl -pe 's/^Filter2=From: /Filter2=From: \0/' >"$inst/kill.ini"
session 2
spam whole
[ "$(logged "Killfile $inst/kill.ini line 7 holds a NUL byte: section [spam] is not used")" = 1 ] || fail "no line for it"

echo "== a CR without LF in the group section"
printf '%s' "$sound" | perl -pe 's/^Action=KILL\r\n/Action=KILL\r/' >"$inst/kill.ini"
session 2
spam whole
[ "$(logged "Killfile $inst/kill.ini line 3 holds a CR without LF: section [Group1] is not used")" = 1 ] ||
  fail "no line for it"
echo "PASS"
