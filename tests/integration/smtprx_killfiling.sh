#!/usr/bin/env bash
# Fault injection: a session killed (SIGKILL) at random moments while it
# files received mail into scratchpads at its end, again and again. After
# each kill the next session files what is left: every acknowledged message
# reaches each of its recipients, and a copy filed twice can only come from
# the one scratchpad that was being queued when the kill came.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtprx
. "$here/receiver.sh"

command -v swaks >/dev/null || { echo "swaks is not installed (scripts/install-deps.sh installs it)"; exit 1; }

kills_wanted=${KILLS:-16}
run=$(mktemp -d /tmp/smtprx-killfiling-XXXXXX)
chmod 755 "$run"
cleanup() {
  rx_stop
}
if [ -n "${KEEP:-}" ]; then sk_on_exit cleanup; else sk_on_exit cleanup "$run"; fi
sk_xdg "$run"

inst=$run/inst
SK_EVENT_LOG=
fail_details() {
  echo "--- event log"
  rx_log "$inst" 2>/dev/null | grep -v "^Recovered .* of an interrupted run: \(a received message\|already filed\)" | tail -60 || true
}

pop3_install "$inst" "$build"
port=$(free_port)
rx_settings "$inst" "$port" "Auto Terminate Time=600"
for u in alice bob carol; do rx_user "$inst" "$u" "$u@lab.test"; done

echo "== 45 messages acknowledged, the session killed before it files them"
m=$run/msg
mkdir -p "$m"
: >"$run/want.raw"
rx_start "$inst"
for i in $(seq 1 45); do
  # (No line end after the last line: swaks adds one.)
  perl -e 'my ($i, $n) = @ARGV; print "From: ann\@far.test\nSubject: number $i\n\n",
           join("\n", map { "message $i line $_ " . ("y" x 60) } 1 .. $n);' "$i" $((200 + (i * 37) % 400)) >"$m/$i"
  case $((i % 5)) in
    0) to=(alice bob carol) ;;
    1) to=(alice) ;;
    2) to=(bob alice) ;;
    3) to=(carol) ;;
    *) to=(bob) ;;
  esac
  list=$(printf '%s@lab.test,' "${to[@]}")
  out=$(swaks --server 127.0.0.1 --port "$port" --helo far.test --from ann@far.test --to "${list%,}" \
    --timeout 20 --data "@$m/$i" 2>&1) || fail "swaks $i: $out"
  [ "$(grep -c "^<-  250 OK" <<<"$out")" -ge $((2 + ${#to[@]})) ] || fail "message $i not acknowledged: $out"
  for u in "${to[@]}"; do
    printf '%s %s\n' "$u" "$(perl "$here/pad.pl" digest-expect "$m/$i")" >>"$run/want.raw"
  done
done
kill -9 "$RX_PID"
wait "$RX_PID" 2>/dev/null || true
RX_PID=
[ "$(ls "$inst/spool" | grep -c '^smtp[0-9]\{4\}\.dat$')" = 45 ] || fail "spool after the kill: $(ls "$inst/spool")"
cp -a "$inst/spool" "$run/spool.saved"
sed -i 's/^Auto Terminate Time=600/Auto Terminate Time=1/' "$inst/HOLLIBAR.INI"

restore() {
  rm -rf "$inst/spool" "$inst/import.dat" "$inst/import.dat.journal"
  cp -a "$run/spool.saved" "$inst/spool"
}

# Runs a session to its end; the start of its filing (the first pending
# mark) is printed in milliseconds after the session's start, the end too.
# With a delay, the session is killed that many milliseconds after its
# filing began. Writes "START END STATUS" to $run/times. (Run in the
# background, not in a process substitution, so that the script tracks it
# and an interruption stops it with the session it forked.)
session() {
  local delay=${1:-} pid
  rm -f "$inst/net/net.log"
  sk_bg pid perl -MTime::HiRes=time,sleep -e '
    my ($prog, $spool, $delay) = @ARGV;
    my $t0 = time;
    my $pid = fork // die "fork: $!";
    if (!$pid) {
      open(STDIN, "<", "/dev/null"); open(STDOUT, ">", "/dev/null");
      exec $prog, "net", "/sched" or die "exec: $!";
    }
    my ($start, $status);
    while (1) {
      if (!defined $start) {
        opendir(my $d, $spool) or die "$spool: $!";
        $start = time if grep { /\.pending\z/ } readdir $d;
        closedir $d;
      }
      if (defined $start && $delay ne "" && time - $start >= $delay / 1000) {
        kill 9, $pid;
        waitpid($pid, 0);
        $status = $?;
        last;
      }
      if (waitpid($pid, 1) == $pid) { $status = $?; last; }   # 1: WNOHANG
      sleep 0.0005;
    }
    my $end = time;
    printf "%d %d %d\n", defined $start ? ($start - $t0) * 1000 : -1, ($end - $t0) * 1000,
      ($status & 127) ? 128 + ($status & 127) : $status >> 8;
  ' "$inst/skylark" "$inst/spool" "$delay" >"$run/times"
  wait "$pid" || true
  sk_stop "$pid"
}

check() {
  local what=$1 out
  sort "$run/want.raw" >"$run/want"
  out=$(perl "$here/filed.pl" "$run/want" "$run/listing") || fail "$what: $out"
  echo "   $what: $out"
}

echo "== an unkilled run, to see how long filing takes"
restore
session
read -r start end status <"$run/times"
[ "$status" = 0 ] || fail "the unkilled run exited $status"
[ "$start" -ge 0 ] || fail "the unkilled run filed nothing"
rx_records "$inst" >"$run/listing"
check "unkilled"
grep -q ' duplicates 0$' <<<"$(perl "$here/filed.pl" "$run/want" "$run/listing")" || fail "duplicates without a kill"
span=$((end - start))
echo "   filing took about $span ms"

echo "== killed at random moments of filing, until $kills_wanted kills landed"
kills=0
trial=0
while [ "$kills" -lt "$kills_wanted" ]; do
  trial=$((trial + 1))
  [ "$trial" -le $((kills_wanted * 4)) ] || fail "only $kills of $trial kills landed while filing"
  restore
  delay=$((RANDOM % (span + 1)))
  session "$delay"
  read -r start end status <"$run/times"
  rx_records "$inst" >"$run/listing"
  rm -f "$inst/import.dat" "$inst/import.dat.journal"
  if [ "$status" != 137 ]; then
    echo "   trial $trial: ended by itself before the kill at $delay ms"
    # Filing went faster than in the unkilled run (a busy machine makes
    # that run slow): aim the next kills within what this one took.
    if [ "$start" -ge 0 ] && [ $((end - start)) -lt "$span" ]; then span=$((end - start)); fi
    continue
  fi
  kills=$((kills + 1))
  # What the kill left, for a look when something goes wrong.
  rm -rf "$run/killed"
  cp -a "$inst/spool" "$run/killed"
  cp "$inst/net/net.log" "$run/killed.log"
  session
  read -r start end status <"$run/times"
  [ "$status" = 0 ] || fail "trial $trial: the run after the kill exited $status"
  rx_records "$inst" >>"$run/listing"
  check "trial $trial, killed $delay ms into filing"
  left=$(ls "$inst/spool" | grep -E '\.(pending|sources)$' || true)
  [ -z "$left" ] || fail "trial $trial: left in the spool: $left"
  for f in "$inst"/spool/smtp*.dat; do
    head -c 12 "$f" | grep -q '^#skylark-rx ' && fail "trial $trial: a received message left: $f"
  done
done
echo "smtprx_killfiling: ok ($kills kills in $trial trials)"
