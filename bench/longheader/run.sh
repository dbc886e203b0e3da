#!/usr/bin/env bash
# A news server whose one waiting article has a header line of SIZE MB
# (8 and 32 by default), collected headers-only by skylark with `Nntp Max
# Article Size` above it. Prints, per size, skylark's user and system CPU
# time and its peak RSS. The line arrives in pieces of 1021 bytes; reading
# it costs time in proportion to its length when every piece is looked at
# once, so the 32 MB line should take about four times the 8 MB one.
#
#   bash bench/longheader/run.sh [build dir]   (default: a Release build in build/bench)
#   SIZES="8 32"                              (environment, optional)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${1:-build/bench}
sizes=${SIZES:-8 32}
. bench/build.sh
bench_skylark "$build"

work=$(mktemp -d /tmp/bench-longheader-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
inst=$work/inst
mkdir -p "$inst/net" "$inst/spool"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

for mb in $sizes; do
  rm -f "$work/port" "$inst"/spool/* "$inst/import.dat" "$inst/net/net.log"
  perl -MIO::Socket::INET -e '
    my ($port_file, $mb) = @ARGV;
    my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0, ReuseAddr => 1) or die;
    open(my $p, ">", "$port_file.tmp") or die; print $p $s->sockport, "\n"; close $p; rename("$port_file.tmp", $port_file);
    my $line = "X-Long: " . ("x" x ($mb * 1024 * 1024)) . "\r\n";
    while (my $c = $s->accept) {
      print $c "200 bench ready\r\n";
      while (defined(my $l = <$c>)) {
        if ($l =~ /^GROUP (\S+)/) { print $c "211 1 1 1 $1\r\n" }
        elsif ($l =~ /^HEAD 1/) { print $c "221 1 <long\@bench> head\r\nFrom: b\@bench\r\nNewsgroups: bench.long\r\n", $line, "Subject: long\r\nMessage-ID: <long\@bench>\r\n.\r\n" }
        elsif ($l =~ /^QUIT/) { print $c "205 bye\r\n"; last }
        else { print $c "500 what?\r\n" }
      }
      close $c;
    }' "$work/port" "$mb" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  printf 'bench.long 0000000000\r\n' >"$inst/forum.txt"
  cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
Auto Terminate Time=1
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Spool Path=$inst/spool/
Nntp Enabled=YES
Nntp Server=127.0.0.1
Nntp Socket=$(cat "$work/port")
Forum File=$inst/forum.txt
Nntp Max Article Size=$((mb * 2 * 1024))
INI
  printf 'Sub Script()\r\nGetGroupArticles "t","bench.long","headers"\r\nGetWaitingMessages "w"\r\nEnd Sub\r\n' >"$inst/net/REPLY.EBS"
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$inst/skylark" net /sched /user=bench </dev/null >/dev/null 2>&1 || {
    echo "skylark failed for $mb MB"; tr -d '\r' <"$inst/net/net.log" | tail; exit 1; }
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=
  stored=$(cat "$inst"/spool/news*.dat | wc -c)
  [ "$stored" -gt $((mb * 1024 * 1024)) ] || { echo "the $mb MB line was not stored ($stored bytes)"; exit 1; }
  read -r user sys rss <"$work/time"
  echo "header line of $mb MB: user ${user}s, system ${sys}s, peak RSS ${rss} KB"
done
