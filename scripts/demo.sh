#!/usr/bin/env bash
# Runs one session of skylark on built-in example settings and shows its
# event log. When the full demo (with demo servers) is present, runs that
# instead.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

if [ -f tools/demo/run-demo.sh ]; then
  exec bash tools/demo/run-demo.sh "$@"
fi

bash scripts/install-deps.sh

build=build/demo
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKYLARK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target skylark sidecar32

# An installation made on the fly: program, add-on library and a settings
# file in one folder, the message base beside them.
run=$top/demo-run
rm -rf "$run"
mkdir -p "$run/net"
cp "$build/skylark" "$build/libsidecar32.so" "$run/"
cat >"$run/HOLLIBAR.INI" <<EOF
[Hollibar]
Path=$run/
[Main]
Message Path=$run/
[service net]
Auto Terminate Time=2
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Enabled=NO
EOF
chmod 600 "$run/HOLLIBAR.INI"

echo "== skylark net /sched (settings: $run/HOLLIBAR.INI)"
status=0
"$run/skylark" net /sched </dev/null || status=$?
echo "== exit status $status; event log $run/net/net.log:"
cat "$run/net/net.log" 2>/dev/null | tr -d '\r' || echo "(no event log)"
exit "$status"
