#!/usr/bin/env bash
# skylark hands its event log to the importer: it queues the file in the
# to-do list through libsidecar32.so and starts ingest32, which files it
# under imported/<user>/ and takes the record off the list. A second run
# finds that importer running, starts no other, and the running one takes
# the new file on notification. The first run also queues what a killed run
# left in the spool folder; a run whose to-do list is damaged says so in its
# exit status.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"

for f in skylark ingest32 libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark, ingest32 and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/import-handoff-XXXXXX)
importer_pid=
cleanup() { sk_stop "$importer_pid"; }
sk_on_exit cleanup "$run"

# Endpoints of this test only, so importers of other tests running at the
# same time are neither found nor notified.
sk_xdg "$run"

cp "$build/skylark" "$build/ingest32" "$build/libsidecar32.so" "$run/"
mkdir -p "$run/net"
cat >"$run/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$run/
[Main]
Message Path=$run/
[service net]
Auto Terminate Time=1
Import Logs=YES
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Enabled=NO
INI
chmod 600 "$run/HOLLIBAR.INI"

SK_EVENT_LOG=
fail_details() { ls -lR "$run" || true; }

# Waits up to 30 s for n files in imported/fred/.
wait_imported() {
  local n=$1
  for _ in $(seq 300); do
    local have
    have=$(find "$run/imported/fred" -maxdepth 1 -type f -name 'net*.dat' 2>/dev/null | wc -l)
    [ "$have" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

# No records left: the first record of the list is the zero end record.
list_empty() {
  [ -f "$run/import.dat" ] || return 1
  [ "$(head -c 13 "$run/import.dat")" = "TQIMPORT 1.01" ] || return 1
  [ "$(dd if="$run/import.dat" bs=1 skip=20 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')" = "0" ]
}

# A scratchpad a killed run left, with its mark: two whole messages and one
# cut off in the middle.
whole=$'Memo #1 (6)\nhello\nMemo #2 (4)\nbye\n'
printf '%sMemo #3 (0)           \nFrom: cut' "$whole" >"$run/net/smtp0500.dat"
printf '8\0net\0fred\0' >"$run/net/smtp0500.dat.pending"

timeout 60 "$run/skylark" net /user=fred /sched </dev/null >"$run/out1.txt" 2>&1 || fail "first run: $(cat "$run/out1.txt")"
wait_imported 1 || fail "the importer did not file the event log"
for _ in $(seq 300); do [ -f "$run/imported/fred/smtp0500.dat" ] && break; sleep 0.1; done
printf '%s' "$whole" | cmp -s - "$run/imported/fred/smtp0500.dat" || fail "the killed run's scratchpad was not filed whole: $(cat "$run/imported/fred/smtp0500.dat" 2>&1)"
[ ! -e "$run/net/smtp0500.dat.pending" ] || fail "the mark of the recovered scratchpad is still there"

endpoints=("$XDG_RUNTIME_DIR"/hollibar/HollibarImport.*)
[ ${#endpoints[@]} -eq 1 ] && [ -S "${endpoints[0]}" ] || fail "expected one importer endpoint: ${endpoints[*]}"
importer_pid=${endpoints[0]##*.}
kill -0 "$importer_pid" || fail "importer not running"

file=$(find "$run/imported/fred" -type f -name 'net*.dat' | head -n1)
[ "$(head -n1 "$file")" = $'!start actions/information QN\r' ] || fail "first line: $(head -n1 "$file")"
[ "$(tail -n1 "$file")" = $'!end\r' ] || fail "last line: $(tail -n1 "$file")"
grep -q 'Queued .*net[0-9]\{4\}\.dat for import, user fred' "$file" && fail "the hand-over line cannot be in the handed-over log"
[ -z "$(find "$run/net" -name 'net[0-9]*.dat')" ] || fail "the event log copy was not moved"
for _ in $(seq 50); do list_empty && break; sleep 0.1; done
list_empty || fail "the record is still on the list"

# Second run: the running importer is notified; no second one is started.
timeout 60 "$run/skylark" net /user=fred /sched </dev/null >"$run/out2.txt" 2>&1 || fail "second run: $(cat "$run/out2.txt")"
wait_imported 2 || fail "the running importer did not take the second file"
endpoints=("$XDG_RUNTIME_DIR"/hollibar/HollibarImport.*)
[ ${#endpoints[@]} -eq 1 ] && [ "${endpoints[0]##*.}" = "$importer_pid" ] || fail "a second importer was started: ${endpoints[*]}"
for _ in $(seq 50); do list_empty && break; sleep 0.1; done
list_empty || fail "the second record is still on the list"

# A to-do list that cannot be read refuses the hand-over. The event log is
# closed by then, so the exit status says it (2, an action failed), and the
# copy is still there.
printf 'this is no to-do list\n' >"$run/import.dat"
rc=0
timeout 60 "$run/skylark" net /user=fred /sched </dev/null >"$run/out3.txt" 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "a refused hand-over: exit status $rc, not 2: $(cat "$run/out3.txt")"
[ -n "$(find "$run/net" -name 'net[0-9]*.dat')" ] || fail "the refused copy of the event log is gone"
echo "import hand-off: ok"
