#!/usr/bin/env bash
# POP3 collection from dovecot onto a disk that fills up: four messages of
# 100 KB, a spool with room for two. The scratchpad queued holds whole
# records only, just the messages stored whole are deleted on the server,
# the run exits 2, and the next run (with room again) collects the rest.
# Once with a 250 KB tmpfs under the spool and commands sent ahead of their
# replies, once with a file size limit (SIGXFSZ ignored) one at a time.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a small tmpfs"; exit 77; }

run=$(mktemp -d /tmp/pop3-fulldisk-XXXXXX)
chmod 755 "$run"
mounted=
cleanup() {
  dovecot_stop
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true; fi
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

fail_details() {
  echo "--- dovecot log"; tail -20 "$dv/dovecot.log" 2>/dev/null || true
}

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice 'alice secret'
dovecot_start "$dv"

inst=$run/inst
gen=$run/gen
pop3_install "$inst" "$build"

records() { perl "$here/todo.pl" "$inst/import.dat"; }
mail_left() { find "$dv/mail/$1/new" "$dv/mail/$1/cur" -type f | wc -l; }

# session LIMIT: one session, under a file size limit in KB unless LIMIT is
# "none"; its exit status.
session() {
  local limit=$1 status=0
  rm -f "$inst/import.dat" "$inst/net/net.log"
  dovecot_own "$dv"
  if [ "$limit" = none ]; then
    timeout 60 "$inst/skylark" net /sched </dev/null >"$run/out.txt" 2>&1 || status=$?
  else
    # SIGXFSZ ignored survives the exec: writes past the limit fail.
    timeout 60 bash -c 'trap "" XFSZ; ulimit -f "$1"; exec "$2" net /sched' limit "$limit" "$inst/skylark" \
      </dev/null >"$run/out.txt" 2>&1 || status=$?
  fi
  echo "$status"
}

# check_pad USER FIRST_MEMO FILE...: one record queued, for USER, holding
# exactly these messages.
check_pad() {
  local user=$1 first=$2 path r_src r_user r_type
  shift 2
  [ "$(records | wc -l)" = 1 ] || fail "records: $(records)"
  IFS=$'\t' read -r path r_src r_user r_type <<<"$(records)"
  [ "$r_user" = "$user" ] && [ "$r_type" = 8 ] || fail "record: $(records)"
  perl "$here/expect.pl" "$first" "$@" >"$run/want.dat"
  cmp "$run/want.dat" "$path" || fail "scratchpad $path differs"
  rm -f "$path"  # taken by the importer
}

scenario() {
  local name=$1 limit=$2 pipelining=$3 i
  echo "== $name, pipelining $pipelining"
  pop3_settings "$inst" 127.0.0.1 "$DOVECOT_PORT" alice "alice secret" "Pop3 Pipelining=$pipelining"
  rm -rf "$gen" "$inst/spool"/*
  mkdir -p "$gen"
  dovecot_clear_maildir "$dv" alice
  for i in 1 2 3 4; do
    perl -e 'my $i = shift; print "Subject: number $i\n\n";
             print "message $i line $_ " . ("z" x 80) . "\n" for 1 .. 1100;' "$i" >"$gen/$i"
    cp "$gen/$i" "$dv/mail/alice/new/100000000$i.M$i.lab"
  done
  local fsize=none
  if [ "$limit" = tmpfs ]; then
    mount -t tmpfs -o size=250k,mode=0700 tmpfs "$inst/spool"
    mounted=$inst/spool
  else
    fsize=$limit
  fi
  local status
  status=$(session "$fsize")
  [ "$status" = 2 ] || fail "the run that could not store everything exited $status"
  tr -d '\r' <"$inst/net/net.log" | grep -q '^ERR Error writing to import file' || fail "the disk did not fill"
  tr -d '\r' <"$inst/net/net.log" | grep -q '^ERR Message 3 incomplete, left out of' || fail "message 3 not left out"
  check_pad alice 1 "$gen/1" "$gen/2"
  [ "$(mail_left alice)" = 2 ] || fail "$(mail_left alice) messages left on the server, not 2"
  [ -z "$(ls "$inst/spool")" ] || fail "left in the spool: $(ls "$inst/spool")"
  echo "   two stored whole and deleted on the server, exit 2; now with room"
  [ "$limit" = tmpfs ] && mount -o remount,size=4m "$inst/spool"
  status=$(session none)
  [ "$status" = 0 ] || fail "the second run exited $status"
  check_pad alice 1 "$gen/3" "$gen/4"
  [ "$(mail_left alice)" = 0 ] || fail "mail left on the server"
  if [ -n "$mounted" ]; then
    umount "$mounted"
    mounted=
  fi
}

scenario tmpfs tmpfs YES
scenario fsize 250 NO
echo "pop3_fulldisk: ok"
