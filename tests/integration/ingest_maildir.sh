#!/usr/bin/env bash
# ingest32 --maildir: mail collected from a private dovecot by a whole
# session, then filed; Python's mailbox.Maildir and mutt read every message,
# byte for byte the one in dovecot's mailbox. The same for an rnews batch and
# an article scratchpad (their articles in one Maildir++ folder per group).
# kill -9 during filing leaves no part of a message in new/ and loses none;
# the next run files the rest, nothing twice. Without --maildir the files go
# to imported/ as before.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration
. "$here/pop3/dovecot.sh"
. "$here/maildir/mutt.sh"

command -v dovecot >/dev/null || [ -x /usr/sbin/dovecot ] || { echo "dovecot is not installed"; exit 1; }
command -v mutt >/dev/null || { echo "mutt is not installed (scripts/install-deps.sh installs it)"; exit 1; }
for f in skylark ingest32 libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f"; exit 1; }
done

run=$(mktemp -d /tmp/ingest-maildir-XXXXXX)
chmod 755 "$run"
importer=
cleanup() {
  dovecot_stop
  if [ -n "$importer" ]; then kill -9 "$importer" 2>/dev/null || true; fi
  sk_stop "$importer"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice 'alice secret'
dovecot_start "$dv"

inst=$run/inst
pop3_install "$inst" "$build"
cp "$build/ingest32" "$inst/"
pop3_settings "$inst" 127.0.0.1 "$DOVECOT_PORT" alice "alice secret"
Mail=$run/Mail
records() { perl "$here/pop3/todo.pl" "$inst/import.dat"; }
ingest() { (cd "$run" && timeout 120 "$inst/ingest32" --idle=0 "$@"); }

# --- POP3 from dovecot --------------------------------------------------
exp=$run/expected/pop3
mkdir -p "$exp"
perl "$here/maildir/gen.pl" memo "$run/unused.dat" "$exp" 12
printf 'From: big@lab.test\nSubject: big\n\n' >"$exp/big"
head -c 300000 /dev/urandom | base64 >>"$exp/big"
printf 'Subject: empty body\n\n' >"$exp/empty"
for f in "$exp"/*; do cp "$f" "$dv/mail/alice/new/$(basename "$f")"; done
dovecot_own "$dv"
status=0
timeout 60 "$inst/skylark" net /sched </dev/null >"$run/out.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "session exited $status: $(cat "$run/out.txt")"
[ "$(records | awk -F'\t' '$3 == "alice" && $4 == 8' | wc -l)" -eq 1 ] || fail "no mail scratchpad queued: $(records)"
pad=$(records | cut -f1)
ingest --maildir="$Mail" 2>"$run/err" || fail "ingest32: $(cat "$run/err")"
[ -z "$(records)" ] || fail "the scratchpad is still on the list: $(records)"
[ ! -e "$pad" ] || fail "the filed scratchpad is still there"
mutt_read "$Mail/alice" "$run/mutt.out" "$run" || fail "mutt could not read $Mail/alice"
python3 "$here/maildir/same.py" "$Mail/alice" "$exp" "$run/mutt.out" || fail "POP3 mail in the Maildir"

# --- News: an rnews batch and an article scratchpad -------------------------
for kind in rnews articles; do
  mkdir -p "$run/expected/$kind"
done
perl "$here/maildir/gen.pl" rnews "$inst/net/news0001.dat" "$run/expected/rnews" 9 comp.lang.c
perl "$here/maildir/gen.pl" articles "$inst/net/news0002.dat" "$run/expected/articles" 7 alt.test
perl "$here/maildir/queue.pl" "$inst/import.dat" "$inst/net/news0001.dat" alice 64 "$inst/net/news0002.dat" alice 132104
ingest --maildir="$Mail" 2>"$run/err" || fail "ingest32 news: $(cat "$run/err")"
[ -z "$(records)" ] || fail "news files still on the list: $(records)"
for pair in "comp.lang.c rnews" "alt.test articles"; do
  set -- $pair
  [ -f "$Mail/alice/.$1/maildirfolder" ] || fail "$1 is no Maildir++ folder"
  mutt_read "$Mail/alice/.$1" "$run/mutt.$1" "$run" || fail "mutt could not read .$1"
  python3 "$here/maildir/same.py" "$Mail/alice/.$1" "$run/expected/$2" "$run/mutt.$1" || fail "articles of $1"
done

# --- kill -9 while filing -------------------------------------------------
mkdir -p "$run/expected/many"
perl "$here/maildir/gen.pl" memo "$inst/net/pop30009.dat" "$run/expected/many" 1500
perl "$here/maildir/queue.pl" "$inst/import.dat" "$inst/net/pop30009.dat" bob 8
(cd "$run" && exec "$inst/ingest32" --idle=0 --maildir="$Mail") 2>"$run/err" &
importer=$!
sk_track "$importer"
for i in $(seq 1 400); do
  n=$( (find "$Mail/bob/new" -type f 2>/dev/null || true) | wc -l)
  [ "$n" -ge 100 ] && break
  kill -0 "$importer" 2>/dev/null || break
  sleep 0.02
done
kill -9 "$importer" 2>/dev/null || true
wait "$importer" 2>/dev/null || true
importer=
n=$(find "$Mail/bob/new" -type f | wc -l)
[ "$n" -lt 1500 ] || echo "note: ingest32 finished before the kill; the rerun below checks it files nothing twice"
# Only whole messages in new/, none twice; the scratchpad still listed.
python3 "$here/maildir/same.py" --subset "$Mail/bob" "$run/expected/many" || fail "after the kill"
if [ "$n" -lt 1500 ]; then
  grep -q pop30009.dat <<<"$(records)" || fail "the scratchpad left the list before it was filed"
  [ -f "$inst/net/pop30009.dat" ] || fail "the scratchpad is gone before it was filed"
fi
ingest --maildir="$Mail" 2>"$run/err" || fail "ingest32 after the kill: $(cat "$run/err")"
python3 "$here/maildir/same.py" "$Mail/bob" "$run/expected/many" || fail "after the rerun"
[ -z "$(records)" ] || fail "still on the list after the rerun: $(records)"

# --- Without --maildir: as before -------------------------------------------
perl "$here/maildir/gen.pl" memo "$inst/net/pop30010.dat" "$run/expected/many" 2
perl "$here/maildir/queue.pl" "$inst/import.dat" "$inst/net/pop30010.dat" carol 8
ingest 2>"$run/err" || fail "ingest32 without --maildir: $(cat "$run/err")"
[ -f "$inst/imported/carol/pop30010.dat" ] || fail "without --maildir the file is not in imported/"
[ ! -e "$Mail/carol" ] || fail "without --maildir something went into the Maildir"
echo "ingest32 --maildir: ok"
