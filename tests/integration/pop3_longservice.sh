#!/usr/bin/env bash
# A service whose name is longer than the to-do list's source field still
# gets its mail imported: a whole session of service "longservice1" against
# a scripted POP3 server with two messages sends QUIT, queues one
# scratchpad with the name cut to 9 characters, says so once in its event
# log, and ends with 0.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"

run=$(mktemp -d /tmp/pop3-longservice-XXXXXX)
peer_pid=
cleanup() {
  sk_stop "$peer_pid"
}
sk_on_exit cleanup "$run"
sk_xdg "$run"

service=longservice1
inst=$run/inst
pop3_install "$inst" "$build"
mkdir -p "$inst/$service"
log=$inst/$service/$service.log

SK_EVENT_LOG=$log
fail_details() {
  echo "--- server saw"; cat "$run/transcript" 2>/dev/null || true
}

sk_bg peer_pid perl "$here/twomessages.pl" "$run/peer.port" "$run/transcript" >"$run/peer.out" 2>&1
for _ in $(seq 50); do [ -s "$run/peer.port" ] && break; sleep 0.1; done
[ -s "$run/peer.port" ] || fail "scripted server did not start"

cat >"$inst/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$inst/
[Main]
Message Path=$inst/
Stop Import=YES
[service $service]
Auto Terminate Time=1
Smtp Rx Enabled=NO
Nntp Enabled=NO
Pop3 Server=127.0.0.1
Pop Socket=$(cat "$run/peer.port")
Pop3 Username=alice
Pop3 Password=secret
Pop3 Pipelining=NO
Default User=alice
Spool Path=$inst/spool/
Socket Timeout=20
INI
chmod 600 "$inst/HOLLIBAR.INI"

status=0
timeout 60 "$inst/skylark" "$service" /sched </dev/null >"$run/out.txt" 2>&1 || status=$?
wait "$peer_pid" || fail "scripted server: $(cat "$run/peer.out")"
peer_pid=
[ "$status" = 0 ] || fail "skylark ended with $status: $(cat "$run/out.txt")"
grep -qx 'QUIT' "$run/transcript" || fail "no QUIT sent"
[ "$(grep -c '^DELE ' "$run/transcript")" = 2 ] || fail "the messages were not both taken off the server"

mapfile -t recs < <(perl "$here/todo.pl" "$inst/import.dat")
[ ${#recs[@]} = 1 ] || fail "records: ${recs[*]:-none}"
IFS=$'\t' read -r path source user type <<<"${recs[0]}"
[ "$source" = LONGSERVI ] || fail "source $source"
[ "$user" = alice ] && [ "$type" = 8 ] || fail "record ${recs[0]}"
[ -f "$path" ] || fail "queued scratchpad $path is missing"
grep -q '^second body$' "$path" && grep -q '^first body$' "$path" || fail "scratchpad: $(cat "$path")"

said=$(tr -d '\r' <"$log" | grep -c 'Service name longservice1 is longer than 9 characters: its files are queued for import as longservi' || true)
[ "$said" = 1 ] || fail "the cut service name was said $said times"
tr -d '\r' <"$log" | grep -q 'Error queuing' && fail "a queuing error was logged"
echo "pop3 with a long service name: ok"
