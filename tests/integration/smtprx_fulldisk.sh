#!/usr/bin/env bash
# Filing received mail onto a disk that fills up: four messages of 100 KB,
# acknowledged, then filed into a spool too small to hold their scratchpad
# as well. The importer gets only whole records, a message loses its spool
# file only once its record is whole on disk, the run exits 2, and the next
# run (with room again) files the rest: every message exactly once.
# Once with a 600 KB tmpfs under the spool, once with a file size limit
# (SIGXFSZ ignored, so writes fail with EFBIG instead of killing the run).
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a small tmpfs"; exit 77; }

run=$(mktemp -d /tmp/smtprx-fulldisk-XXXXXX)
chmod 755 "$run"
mounted=
cleanup() {
  rx_stop
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true; fi
}
if [ -n "${KEEP:-}" ]; then sk_on_exit cleanup; else sk_on_exit cleanup "$run"; fi
sk_xdg "$run"

m=$run/msg
mkdir -p "$m"
for i in 1 2 3 4; do
  # (No line end after the last line: swaks adds one.)
  perl -e 'my $i = shift; print "From: ann\@far.test\nSubject: number $i\n\n",
           join("\n", map { "message $i line $_ " . ("x" x 80) } 1 .. 1100);' "$i" >"$m/$i"
done
sw() { swaks --server 127.0.0.1 --port "$1" --helo far.test --from ann@far.test --to alice@lab.test \
  --timeout 20 --data "@$2" 2>&1; }

# The digests of the records of the scratchpads queued for alice, as the
# import list names them (whole records only: pad.pl refuses anything else).
queued_digests() {
  local inst=$1 pad
  for pad in $(rx_pad "$inst" alice); do
    perl "$here/pad.pl" digests "$pad" || fail "a scratchpad queued with a record cut off: $pad"
  done
}

# Starts a receiving session (RX_PID), under a file size limit unless the
# limit is "tmpfs", and waits until it listens.
start_session() {
  local inst=$1 limit=$2 port=$3 i
  rm -f "$inst/import.dat" "$inst/net/net.log"
  if [ "$limit" = tmpfs ]; then
    sk_bg RX_PID "$inst/skylark" net /sched </dev/null >"$inst/skylark.out" 2>&1
  else
    # SIGXFSZ ignored survives the exec: writes past the limit fail.
    sk_bg RX_PID bash -c 'trap "" XFSZ; ulimit -f "$1"; exec "$2" net /sched' limit "$limit" "$inst/skylark" \
      </dev/null >"$inst/skylark.out" 2>&1
  fi
  for i in $(seq 1 200); do
    rx_listening "$port" && return 0
    sleep 0.05
  done
  fail "skylark is not listening: $(cat "$inst/skylark.out")"
}

scenario() {
  local name=$1 limit=$2 inst=$run/$1
  echo "== $name"
  fail() {
    echo "FAIL ($name): $*"
    [ -n "${KEEP:-}" ] && cp -a "$inst/spool" "$run/$name.spool"
    echo "--- event log"; rx_log "$inst" 2>/dev/null | tail -40 || true
    exit 1
  }
  pop3_install "$inst" "$build"
  if [ "$limit" = tmpfs ]; then
    mount -t tmpfs -o size=600k,mode=0700 tmpfs "$inst/spool"
    mounted=$inst/spool
  fi
  local port
  port=$(free_port)
  # The session ends by itself once the four have come, and files them.
  rx_settings "$inst" "$port" "Auto Terminate Time=3"
  rx_user "$inst" alice alice@lab.test
  start_session "$inst" "$limit" "$port"
  local i out
  for i in 1 2 3 4; do
    out=$(sw "$port" "$m/$i") || fail "swaks $i: $out"
    [ "$(grep -c '^<-  250 OK' <<<"$out")" -ge 3 ] || fail "message $i not acknowledged: $out"
  done
  local rc=0
  rx_wait 60 || rc=$?
  [ "$rc" = 2 ] || fail "the run that could not file everything exited $rc"
  local log
  log=$(rx_log "$inst")
  grep -q 'Error writing to import file' <<<"$log" || fail "no write error: the disk did not fill"
  queued_digests "$inst" >"$run/$name.first"
  local filed
  filed=$(wc -l <"$run/$name.first")
  [ "$filed" -ge 1 ] && [ "$filed" -lt 4 ] || fail "$filed messages filed by the first run"
  # A message whose record is whole is no longer in the spool; the others
  # all are.
  local left
  left=$(ls "$inst/spool" | grep -c '^smtp[0-9]\{4\}\.dat$' || true)
  # (the queued scratchpad itself is one of those names)
  [ "$left" = $((4 - filed + 1)) ] || fail "spool after the first run: $(ls "$inst/spool")"

  # Byte for byte: the first messages, whole, and nothing after them.
  local want=() n
  for n in $(seq 1 "$filed"); do want+=("$n:$m/$n"); done
  perl "$here/pad.pl" expect "${want[@]}" >"$run/$name.want1"
  cmp "$run/$name.want1" "$(rx_pad "$inst" alice)" || fail "the first run's scratchpad"
  echo "   first run filed $filed whole, exit 2; now with room"
  # The importer takes the queued scratchpad; the disk has room again.
  cp "$(rx_pad "$inst" alice)" "$run/$name.pad1"
  rm -f "$(rx_pad "$inst" alice)"
  [ "$limit" = tmpfs ] && mount -o remount,size=4m "$inst/spool"
  sed -i 's/^Auto Terminate Time=3/Auto Terminate Time=1/' "$inst/HOLLIBAR.INI"
  rm -f "$inst/import.dat" "$inst/net/net.log"
  rc=0
  "$inst/skylark" net /sched </dev/null >"$inst/skylark.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "the second run exited $rc"
  queued_digests "$inst" >"$run/$name.second"
  cat "$run/$name.first" "$run/$name.second" | sort >"$run/$name.got"
  perl "$here/pad.pl" digest-expect "$m/1" "$m/2" "$m/3" "$m/4" | sort >"$run/$name.want"
  diff "$run/$name.want" "$run/$name.got" || fail "messages filed across the two runs"
  want=()
  for n in $(seq $((filed + 1)) 4); do want+=("$((n - filed)):$m/$n"); done
  perl "$here/pad.pl" expect "${want[@]}" >"$run/$name.want2"
  cmp "$run/$name.want2" "$(rx_pad "$inst" alice)" || fail "the second run's scratchpad"
  left=$(ls "$inst/spool" | grep -v -x -e "$(basename "$(rx_pad "$inst" alice)")" || true)
  [ -z "$left" ] || fail "left in the spool: $left"
  if [ -n "$mounted" ]; then
    umount "$mounted"
    mounted=
  fi
}

scenario tmpfs tmpfs
# 1 KB blocks: two records fit beside nothing else, the third does not.
scenario fsize 250
echo "smtprx_fulldisk: ok"
