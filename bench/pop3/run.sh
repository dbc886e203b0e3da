#!/usr/bin/env bash
# Collects the same 2,000 messages of about 20 KB from the same private
# dovecot with skylark and with fetchmail (delivering through an mda that
# writes one file per message), refilling the mailbox between runs, and
# prints messages per second for each, their ratio and each one's peak
# memory. Then 10,000 messages with skylark and with mpop (which pipelines,
# delivering to a maildir), on loopback and through a relay that adds a
# fixed delay in each direction, as a link across the Internet would.
# Then collects 20,000 messages with skylark alone and prints its peak
# memory again: it must not grow with the mailbox. Last, 2,000 messages
# with skylark and mpop in plain text and over implicit TLS (one run each,
# a dovecot with a certificate from a test authority): the ratio to mpop
# over TLS should stay within 10% of the plain-text ratio.
#
#   bash bench/pop3/run.sh [build dir]     (default: a Release build in build/bench)
#   REPEAT=3 SMALL=2000 MPOP=10000 LARGE=20000 DELAY=10 TLS=2000   (environment, optional)
#   ONLY=tls                               (environment: the TLS rows alone)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. tests/integration/pop3/dovecot.sh
. tests/integration/pop3tls/tls.sh

build=${1:-build/bench}
repeat=${REPEAT:-3}
small=${SMALL:-2000}
large=${LARGE:-20000}
mpop_n=${MPOP:-10000}
delay=${DELAY:-10}
tls_n=${TLS:-2000}
only=${ONLY:-}

for tool in dovecot openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages dovecot-pop3d, openssl, time)"; exit 1; }
done
# The peers compared with are optional: without one, skylark's rows are
# still measured and the peer's are left out.
have() { command -v "$1" >/dev/null; }
for tool in fetchmail mpop; do
  have "$tool" || echo "($tool is not installed: its rows are left out)"
done
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-pop3-XXXXXX)
chmod 755 "$work"
relay_pid=
cleanup() {
  dovecot_stop
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

dv=$work/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" bench benchpw
dovecot_start "$dv"

# Message files of about 20 KB, made once; refills hard-link them.
make_messages() {
  local n=$1 dir=$2
  mkdir -p "$dir"
  perl -e '
    my ($n, $dir) = @ARGV;
    my @words = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike
                   november oscar papa quebec romeo sierra tango uniform victor whiskey xray);
    srand(42);
    for my $i (1 .. $n) {
      my $t = "From: Sender $i <sender$i\@example.test>\nTo: bench\@example.test\n"
            . "Subject: benchmark message $i\nMessage-ID: <bench$i\@example.test>\n"
            . "Date: Wed, 16 Dec 2026 08:00:00 +0000\n\n";
      while (length($t) < 20000) {
        my $line = "";
        $line .= $words[rand @words] . " " while length($line) < 70;
        $line = "." . $line if rand() < 0.01;
        $t .= "$line\n";
      }
      open(my $f, ">", sprintf("%s/%010d.M%d.bench", $dir, 1000000000 + $i, $i)) or die;
      print $f $t;
      close $f;
    }' "$n" "$dir"
}

refill() {
  local tmpl=$1
  dovecot_clear_maildir "$dv" bench
  cp -l "$tmpl"/* "$dv/mail/bench/new/"
  dovecot_own "$dv"
}

inst=$work/inst
pop3_install "$inst" "$build"
pop3_settings "$inst" 127.0.0.1 "$DOVECOT_PORT" bench benchpw
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

now_ms() { date +%s%3N; }

# run_skylark N [PORT [SERVER [EXTRA]]]: prints "milliseconds peak-KB". The
# time runs from the start to the log line that ends the collection, so the
# session's idle wait before it ends is not counted.
run_skylark() {
  local n=$1 port=${2:-$DOVECOT_PORT} server=${3:-127.0.0.1} extra=${4:-}
  pop3_settings "$inst" "$server" "$port" bench benchpw "$extra"
  # The log of the previous run must not end this one's clock.
  rm -f "$inst"/spool/* "$inst/import.dat" "$inst/net/net.log"
  local start end=
  start=$(now_ms)
  /usr/bin/time -f %M -o "$work/sky.mem" "$inst/skylark" net /sched </dev/null >"$work/sky.out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$end" ] && grep -q 'messages collected (pop3clnt' "$inst/net/net.log" 2>/dev/null; then
      end=$(now_ms)
    fi
    sleep 0.01
  done
  wait "$pid" || { cat "$work/sky.out"; exit 1; }
  [ -n "$end" ] || { echo "skylark collected nothing:"; tr -d '\r' <"$inst/net/net.log" | tail; exit 1; }
  local got
  got=$(cat "$inst"/spool/pop3*.dat | grep -c '^Memo #')
  [ "$got" = "$n" ] || { echo "skylark stored $got of $n messages"; exit 1; }
  echo "$((end - start)) $(cat "$work/sky.mem")"
}

run_fetchmail() {
  local n=$1
  local out=$work/fetched
  rm -rf "$out" && mkdir -p "$out"
  cat >"$work/fetchmailrc" <<RC
set no syslog
poll 127.0.0.1 port $DOVECOT_PORT protocol pop3 auth password:
  user "bench" password "benchpw" is "bench" here
  fetchall nokeep no rewrite
  mda "cat > $out/m.\$\$"
RC
  chmod 600 "$work/fetchmailrc"
  local start end
  start=$(now_ms)
  FETCHMAILHOME=$work /usr/bin/time -f %M -o "$work/fm.mem" \
    fetchmail -f "$work/fetchmailrc" -s --nodetach --sslproto '' >"$work/fm.out" 2>&1 || {
    cat "$work/fm.out"
    exit 1
  }
  end=$(now_ms)
  local got
  got=$(find "$out" -type f | wc -l)
  [ "$got" = "$n" ] || { echo "fetchmail stored $got of $n messages"; tail "$work/fm.out"; exit 1; }
  echo "$((end - start)) $(tail -n1 "$work/fm.mem")"
}

# run_mpop N [PORT [HOST [TLS-OPTIONS...]]]: prints "milliseconds peak-KB";
# mpop pipelines and delivers each message into a maildir.
run_mpop() {
  local n=$1 port=${2:-$DOVECOT_PORT} host=${3:-127.0.0.1}
  shift 3 2>/dev/null || shift $#
  local tlsopt=("$@")
  [ ${#tlsopt[@]} -gt 0 ] || tlsopt=(--tls=off)
  local out=$work/mpop-maildir
  rm -rf "$out" && mkdir -p "$out/new" "$out/cur" "$out/tmp"
  local start end
  start=$(now_ms)
  /usr/bin/time -f %M -o "$work/mpop.mem" \
    mpop --host="$host" --port="$port" "${tlsopt[@]}" --auth=user --user=bench --passwordeval='echo benchpw' \
      --pipelining=auto --keep=off --delivery=maildir,"$out" --received-header=off -q >"$work/mpop.out" 2>&1 || {
    cat "$work/mpop.out"
    exit 1
  }
  end=$(now_ms)
  local got
  got=$(find "$out/new" "$out/cur" -type f | wc -l)
  [ "$got" = "$n" ] || { echo "mpop stored $got of $n messages"; tail "$work/mpop.out"; exit 1; }
  echo "$((end - start)) $(tail -n1 "$work/mpop.mem")"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [ "$only" != tls ]; then
echo "== $small messages of about 20 KB, $repeat runs each"
make_messages "$small" "$work/tmpl-small"
: >"$work/sky.times"; : >"$work/fm.times"; sky_mem=0; fm_mem=0
for i in $(seq "$repeat"); do
  refill "$work/tmpl-small"
  read -r ms kb < <(run_skylark "$small")
  echo "  skylark   run $i: ${ms} ms, peak ${kb} KB"
  echo "$ms" >>"$work/sky.times"
  [ "$kb" -gt "$sky_mem" ] && sky_mem=$kb
  have fetchmail || continue
  refill "$work/tmpl-small"
  read -r ms kb < <(run_fetchmail "$small")
  echo "  fetchmail run $i: ${ms} ms, peak ${kb} KB"
  echo "$ms" >>"$work/fm.times"
  [ "$kb" -gt "$fm_mem" ] && fm_mem=$kb
done
sky_ms=$(median <"$work/sky.times")
awk -v n="$small" -v s="$sky_ms" -v sm="$sky_mem" 'BEGIN {
  printf "skylark:   %8.1f msgs/s (median %d ms), peak memory %d KB\n", n * 1000 / s, s, sm
}'
if have fetchmail; then
  fm_ms=$(median <"$work/fm.times")
  awk -v n="$small" -v s="$sky_ms" -v f="$fm_ms" -v fm="$fm_mem" 'BEGIN {
    printf "fetchmail: %8.1f msgs/s (median %d ms), peak memory %d KB\n", n * 1000 / f, f, fm
    printf "ratio skylark/fetchmail: %.1f\n", f / s
  }'
fi
rm -rf "$work/tmpl-small"

echo "== $mpop_n messages with skylark and mpop, on loopback and through a relay of $delay ms each way"
make_messages "$mpop_n" "$work/tmpl-mpop"
perl "$top/bench/pop3/latencyrelay.pl" "$work/relay.port" "$DOVECOT_PORT" "$delay" &
relay_pid=$!
for _ in $(seq 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
relay_port=$(cat "$work/relay.port")
for where in loopback relay; do
  port=$DOVECOT_PORT
  [ "$where" = relay ] && port=$relay_port
  refill "$work/tmpl-mpop"
  read -r sky_ms sky_kb < <(run_skylark "$mpop_n" "$port")
  if ! have mpop; then
    awk -v w="$where" -v n="$mpop_n" -v s="$sky_ms" -v sk="$sky_kb" 'BEGIN {
      printf "%-8s skylark %8.1f msgs/s (%d ms, peak %d KB)\n", w, n * 1000 / s, s, sk
    }'
    continue
  fi
  refill "$work/tmpl-mpop"
  read -r mp_ms mp_kb < <(run_mpop "$mpop_n" "$port")
  awk -v w="$where" -v n="$mpop_n" -v s="$sky_ms" -v m="$mp_ms" -v sk="$sky_kb" -v mk="$mp_kb" 'BEGIN {
    printf "%-8s skylark %8.1f msgs/s (%d ms, peak %d KB), mpop %8.1f msgs/s (%d ms, peak %d KB), ratio skylark/mpop %.2f\n",
      w, n * 1000 / s, s, sk, n * 1000 / m, m, mk, m / s
  }'
done
rm -rf "$work/tmpl-mpop"

echo "== $large messages with skylark"
make_messages "$large" "$work/tmpl-large"
refill "$work/tmpl-large"
read -r ms kb < <(run_skylark "$large")
awk -v n="$large" -v s="$ms" -v kb="$kb" -v sm="$sky_mem" 'BEGIN {
  printf "skylark:   %8.1f msgs/s (%d ms), peak memory %d KB (with %d: %d KB)\n", n * 1000 / s, s, kb, '"$small"', sm
}'
rm -rf "$work/tmpl-large"
fi

echo "== $tls_n messages with skylark and mpop, plain text and implicit TLS (one run each)"
dovecot_stop
tls_make_pki "$work/pki" || { echo "could not make the test certificates"; exit 1; }
dovecot_tls_start "$dv" "$work/pki/server.pem" "$work/pki/server.key"
make_messages "$tls_n" "$work/tmpl-tls"
refill "$work/tmpl-tls"
read -r sky_plain sky_plain_kb < <(run_skylark "$tls_n" "$DOVECOT_PORT" localhost)
refill "$work/tmpl-tls"
read -r sky_tls sky_tls_kb < <(run_skylark "$tls_n" "$DOVECOT_TLS_PORT" localhost "Pop3 TLS=IMPLICIT
TLS CA File=$work/pki/ca.pem")
grep -q '^TLS: ' <(tr -d '\r' <"$inst/net/net.log") || { echo "skylark did not use TLS"; exit 1; }
if ! have mpop; then
  awk -v n="$tls_n" -v sp="$sky_plain" -v st="$sky_tls" -v spk="$sky_plain_kb" -v stk="$sky_tls_kb" 'BEGIN {
    printf "plain    skylark %8.1f msgs/s (%d ms, peak %d KB)\n", n * 1000 / sp, sp, spk
    printf "TLS      skylark %8.1f msgs/s (%d ms, peak %d KB)\n", n * 1000 / st, st, stk
  }'
  exit 0
fi
refill "$work/tmpl-tls"
read -r mp_plain mp_plain_kb < <(run_mpop "$tls_n" "$DOVECOT_PORT" localhost)
refill "$work/tmpl-tls"
read -r mp_tls mp_tls_kb < <(run_mpop "$tls_n" "$DOVECOT_TLS_PORT" localhost --tls=on --tls-starttls=off \
  --tls-trust-file="$work/pki/ca.pem")
awk -v n="$tls_n" -v sp="$sky_plain" -v mp="$mp_plain" -v st="$sky_tls" -v mt="$mp_tls" \
    -v spk="$sky_plain_kb" -v stk="$sky_tls_kb" -v mpk="$mp_plain_kb" -v mtk="$mp_tls_kb" 'BEGIN {
  printf "plain    skylark %8.1f msgs/s (%d ms, peak %d KB), mpop %8.1f msgs/s (%d ms, peak %d KB), ratio skylark/mpop %.2f\n",
    n * 1000 / sp, sp, spk, n * 1000 / mp, mp, mpk, mp / sp
  printf "TLS      skylark %8.1f msgs/s (%d ms, peak %d KB), mpop %8.1f msgs/s (%d ms, peak %d KB), ratio skylark/mpop %.2f\n",
    n * 1000 / st, st, stk, n * 1000 / mt, mt, mtk, mt / st
  printf "TLS ratio / plain ratio: %.2f (goal: at least 0.90)\n", (mt / st) / (mp / sp)
}'
