#!/usr/bin/env bash
# ingest32 --maildir with news a whole session collected from a private INN:
# the rnews batch of waiting-article collection and the article scratchpad
# of retrieval by number and by Message-ID. Every article lands in the
# Maildir++ folder of its group, and Python's mailbox.Maildir and mutt read
# each one byte for byte as INN stores it (line ends and the dots of the
# wire undone).
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration
. "$here/nntp/inn.sh"
. "$here/maildir/mutt.sh"

[ -x "$INN_BIN/innd" ] || { echo "inn2 is not installed"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "INN runs as the news user: needs root"; exit 77; fi
command -v mutt >/dev/null || { echo "mutt is not installed (scripts/install-deps.sh installs it)"; exit 1; }
for f in skylark ingest32 libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f"; exit 1; }
done

run=$(mktemp -d /tmp/ingest-inn-XXXXXX)
chmod 755 "$run"
cleanup() { inn_stop; }
sk_on_exit cleanup "$run"
sk_xdg "$run"
export TZ=UTC

inst=$run/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$build/ingest32" "$inst/"
Mail=$run/Mail

INN_GROUPS="local.mail y
local.other y"
inn_start "$run/inn"
perl "$here/nntpwait/fill.pl" "$INN_PORT" local.mail 12 md || fail "filling local.mail"
perl "$here/nntpwait/fill.pl" "$INN_PORT" local.other 3 ot || fail "filling local.other"
sp=$run/inn/spool/articles
for i in $(seq 100); do
  [ "$(ls "$sp/local/mail" 2>/dev/null | wc -l)" -ge 12 ] && [ "$(ls "$sp/local/other" 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.1
done

cat >"$inst/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$inst/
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
INI
printf 'local.mail 0000000000\r\n' >"$inst/forum.txt"
{
  printf 'Sub Script()\r\n'
  printf 'GetGroupArticles "g","local.mail","full"\r\n'
  printf 'GetWaitingMessages "w"\r\n'
  printf 'GetMessage "m1","local.other","2","2","0"\r\n'
  printf 'GetMessage "m2","local.other","<ot.3@lab.test>","3","10"\r\n'
  printf 'End Sub\r\n'
} >"$inst/net/REPLY.EBS"
status=0
timeout 120 "$inst/skylark" net /sched /user=reader </dev/null >"$run/out.txt" 2>&1 || status=$?
[ "$status" = 0 ] || fail "session ended with $status: $(cat "$run/out.txt")"
types=$(perl "$here/pop3/todo.pl" "$inst/import.dat" | cut -f4 | sort | tr '\n' ' ')
[ "$types" = "132104 64 " ] || fail "not one batch and one article scratchpad queued: $types"

(cd "$run" && timeout 60 "$inst/ingest32" --idle=0 --maildir="$Mail") 2>"$run/err" || fail "ingest32: $(cat "$run/err")"
[ -z "$(perl "$here/pop3/todo.pl" "$inst/import.dat")" ] || fail "files left on the to-do list"

# What each folder must hold: INN's stored articles with LF line ends and
# the wire's dot doubling undone.
expect() {
  local group=$1 out=$2
  shift 2
  mkdir -p "$out"
  for n in "$@"; do
    perl -0777 -pe 's/\.\r\n\z//; s/\r\n/\n/g; s/^\.\././mg' "$sp/$(tr . / <<<"$group")/$n" >"$out/$n"
  done
}
expect local.mail "$run/expected/mail" $(seq 1 12)
expect local.other "$run/expected/other" 2 3
for pair in "local.mail mail" "local.other other"; do
  set -- $pair
  box=$Mail/reader/.$1
  [ -f "$box/maildirfolder" ] || fail "$1 is no Maildir++ folder"
  mutt_read "$box" "$run/mutt.$2" "$run" || fail "mutt on $1"
  python3 "$here/maildir/same.py" "$box" "$run/expected/$2" "$run/mutt.$2" || fail "articles of $1"
done
echo "ingest32 --maildir with INN: ok"
