#!/usr/bin/env bash
# The demo: one whole skylark session on this machine alone, no root and no
# outside server. It builds what is missing, starts the demo's own POP3 and
# SMTP peer on free loopback ports, writes an installation into demo-run/
# (settings, two local users, a reply script that sends one message), runs
# skylark (with its panel when this is a terminal), lets ingest32 import what
# was collected, and says where everything is and what was sent.
#
#   bash scripts/demo.sh [extra skylark switches, e.g. /sched]
#
# The integration test runs it with SKYLARK_DEMO_BUILD set to a finished
# build, SKYLARK_DEMO_PREBUILT=1 (nothing is built) and SKYLARK_DEMO_RUN
# naming an empty folder of its own instead of demo-run/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

build=${SKYLARK_DEMO_BUILD:-build/demo}
mkdir -p "$build"
if [ -n "${SKYLARK_DEMO_PREBUILT:-}" ]; then
  for f in skylark libsidecar32.so ingest32 demopeer; do
    [ -e "$build/$f" ] || { echo "missing $build/$f"; exit 1; }
  done
else
echo "== building skylark, libsidecar32.so, ingest32 and the demo peer in $build"
if [ -f "$build/CMakeCache.txt" ]; then
  configure=(cmake -S . -B "$build")
else
  configure=(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKYLARK_TESTS=OFF)
fi
if ! { "${configure[@]}" && cmake --build "$build" -j"${SKYLARK_JOBS:-2}" \
        --target skylark sidecar32 ingest32 demopeer; } >"$build/demo-build.log" 2>&1; then
  tail -30 "$build/demo-build.log"
  echo "build failed; the whole output is in $build/demo-build.log"
  exit 1
fi
fi

if [ -n "${SKYLARK_DEMO_RUN:-}" ]; then
  # A folder given by the caller is never emptied here: it must be empty.
  run=$SKYLARK_DEMO_RUN
  mkdir -p "$run"
  [ -z "$(ls -A "$run")" ] || { echo "$run is not empty"; exit 1; }
else
  run=$top/demo-run
  rm -rf "$run"
fi
mkdir -p "$run/net" "$run/spool"
chmod 700 "$run"
# Importer endpoints of this demo only: no other importer is found or told.
export XDG_RUNTIME_DIR=$run/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

peer_pid=
importer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  if [ -n "$importer_pid" ]; then kill "$importer_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

mkdir -p "$run/sent"
"$build/demopeer" --port-file="$run/pop3.port" --smtp-port-file="$run/smtp.port" --smtp-dir="$run/sent" \
  >"$run/demopeer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do [ -s "$run/pop3.port" ] && [ -s "$run/smtp.port" ] && break; sleep 0.05; done
[ -s "$run/pop3.port" ] && [ -s "$run/smtp.port" ] || { echo "the demo peer did not start:"; cat "$run/demopeer.log"; exit 1; }
pop3_port=$(cat "$run/pop3.port")
smtp_port=$(cat "$run/smtp.port")

cp "$build/skylark" "$build/libsidecar32.so" "$build/ingest32" "$run/"

cat >"$run/HOLLIBAR.INI" <<INI
[Hollibar]
Path=$run/
[Main]
Message Path=$run/
[service net]
Auto Terminate Time=3
Smtp Rx Enabled=NO
Nntp Enabled=NO
Pop3 Server=127.0.0.1
Pop Socket=$pop3_port
Pop3 Username=demo
Pop3 Password=demo
Email Address=demo@example.test
Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Smtp Client Socket=$smtp_port
Default User=demo
Spool Path=$run/spool/
Import Logs=YES
Socket Logging=POP3 SMTPTX
Socket Log File=$run/net/socket.log
INI
chmod 600 "$run/HOLLIBAR.INI"

# A second local user with a POP3 account of his own.
: >"$run/fred.usr"
printf '[service net]\r\nEmail Address=fred@example.test\r\nPop Account=fred\r\nPop Password=fred-pw\r\n' >"$run/fred.ini"
chmod 600 "$run/fred.ini"
# The reply script: one message, as the reader leaves it (in wire form: CR
# LF line ends, a leading period doubled), to Ada with a copy to Bob. The
# sender puts its own header lines in front of the file.
mkdir -p "$run/outbox"
printf 'From: Demo <demo@example.test>\r\n\r\nHello Ada,\r\n\r\nthis message went out over SMTP to the demo server.\r\n..A line that begins with a period goes over doubled.\r\n' \
  >"$run/outbox/reply1.txt"
printf 'Sub Script()\r\nMailTo "reply-1","ada@example.test,bob@example.test",0,"Greetings from the demo","%s"\r\nEnd Sub\r\n' \
  "$run/outbox/reply1.txt" >"$run/net/REPLY.EBS"

args=(net "$@")
# Without a terminal there is no panel to draw; /sched says so once.
if [ ! -t 1 ]; then
  sched=
  for a in "$@"; do
    [ "${a,,}" = /sched ] && sched=1
  done
  [ -n "$sched" ] || args+=(/sched)
fi
echo "== skylark ${args[*]}   (demo servers on 127.0.0.1: POP3 $pop3_port, SMTP $smtp_port)"
status=0
"$run/skylark" "${args[@]}" || status=$?

# The importer was started by skylark; wait until it has emptied the list.
list_empty() {
  [ -f "$run/import.dat" ] || return 1
  [ "$(od -An -tu1 -j20 -N1 "$run/import.dat" | tr -d ' ')" = "0" ]
}
for _ in $(seq 100); do list_empty && break; sleep 0.1; done
for ep in "$XDG_RUNTIME_DIR"/hollibar/HollibarImport.*; do
  [ -S "$ep" ] && importer_pid=${ep##*.}
done

echo "== exit status $status"
echo
echo "Scratchpads (filed by ingest32 per user):"
find "$run/imported" -type f 2>/dev/null | sort | sed 's/^/  /' || true
left=$(find "$run/spool" -type f | sort)
[ -z "$left" ] || { echo "  still in the spool folder:"; echo "$left" | sed 's/^/    /'; }
if list_empty; then
  echo "To-do list:     $run/import.dat (empty: everything was imported)"
else
  echo "To-do list:     $run/import.dat (entries still waiting)"
fi
echo "Sent mail:      $(find "$run/sent" -type f | sort | tr '\n' ' ')(stored by the demo SMTP server)"
echo "Success log:    $run/net/success.log"
echo "Event log:      $run/net/net.log"
echo "Socket log:     $run/net/socket.log"
echo
for f in "$run"/sent/*; do
  [ -f "$f" ] || continue
  echo "== $f, as the demo SMTP server took it:"
  cat "$f"
done
echo
echo "== event log:"
tr -d '\r' <"$run/net/net.log" 2>/dev/null || echo "(no event log)"
exit "$status"
