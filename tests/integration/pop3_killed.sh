#!/usr/bin/env bash
# Nothing collected is lost when a session is killed: whole skylark sessions
# against a private dovecot, behind a relay that slows the server down, are
# killed with SIGKILL at random moments of collection (and, on purpose,
# while the reply to QUIT is on its way), each followed by a normal session.
# What the sessions queued is "imported" after each one; in the end the
# imported messages must be exactly the mailbox's (duplicates allowed where
# a session was killed, never a message missing), and every imported
# scratchpad must consist of whole records. Both ways of collecting: mail
# deleted on the server, and mail left there and remembered.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/pop3
. "$here/dovecot.sh"

command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/install-deps.sh installs it)"; exit 1; }

run=$(mktemp -d /tmp/pop3-killed-XXXXXX)
chmod 755 "$run"
proxy_pid=
sk_pid=
cleanup() {
  [ -n "$sk_pid" ] && kill -9 "$sk_pid" 2>/dev/null
  sk_stop "$sk_pid"
  sk_stop "$proxy_pid"
  dovecot_stop
}
sk_on_exit cleanup "$run"
[ -n "${POP3_KEEP:-}" ] && sk_on_exit cleanup
sk_xdg "$run"

dv=$run/dovecot
mkdir -p "$dv"
touch "$dv/passwd"
dovecot_add_user "$dv" alice alicepw
dovecot_start "$dv"

inst=$run/inst
pop3_install "$inst" "$build"
imported=$run/imported
mkdir -p "$imported"

perl "$here/delayproxy.pl" "$run/proxy.port" "$DOVECOT_PORT" 25 400 "$run/quit.seen" >"$run/proxy.out" 2>&1 &
proxy_pid=$!
sk_track "$proxy_pid"
for _ in $(seq 50); do [ -s "$run/proxy.port" ] && break; sleep 0.1; done
[ -s "$run/proxy.port" ] || fail "relay did not start"
proxy_port=$(cat "$run/proxy.port")

count=40
# fill ROUND: a fresh mailbox of $count messages, each with its own token.
fill() {
  local round=$1 i
  dovecot_clear_maildir "$dv" alice
  for i in $(seq 1 $count); do
    {
      printf 'Subject: round %s message %s\n\n' "$round" "$i"
      printf 'token-%s-%s\n' "$round" "$i"
      head -c 3000 /dev/zero | tr '\0' 'x'
      printf '\n.leading dot\n'
    } >"$dv/mail/alice/new/$((1000000000 + i)).M$i.lab"
  done
  dovecot_own "$dv"
}

# Takes every queued scratchpad off the to-do list into the imported
# folder, as the reader's importer would.
import_queued() {
  local rec path
  while IFS=$'\t' read -r path _ _ _; do
    [ -f "$path" ] || fail "queued scratchpad $path is missing"
    mv "$path" "$imported/$(date +%s%N)-$(basename "$path")"
  done < <(perl "$here/todo.pl" "$inst/import.dat")
  rm -f "$inst/import.dat" "$inst/import.dat.journal"
}

# session PORT [kill]: one session; with kill, SIGKILL at a random moment
# of collection, or (kill=quit) just after the QUIT has passed the relay.
session() {
  local port=$1 mode=${2:-} extra=${3:-}
  pop3_settings "$inst" 127.0.0.1 "$port" alice alicepw "Socket Timeout=20
$extra"
  rm -f "$run/quit.seen"
  "$inst/skylark" net /sched </dev/null >"$run/out.txt" 2>&1 &
  sk_pid=$!
  case "$mode" in
    kill)
      # Start-up takes the first part of the span: the kills fall in the
      # rest, where the collecting happens.
      sleep "$(awk -v r=$RANDOM -v t="$span_ms" 'BEGIN { printf "%.3f", (0.4 * t + 0.6 * t * r / 32768) / 1000 }')"
      kill -9 "$sk_pid" 2>/dev/null || true
      ;;
    quit)
      for _ in $(seq 200); do [ -e "$run/quit.seen" ] && break; sleep 0.02; done
      sleep "0.$(printf '%03d' $((RANDOM % 300)))"
      kill -9 "$sk_pid" 2>/dev/null || true
      ;;
  esac
  local status=0
  { wait "$sk_pid"; } 2>/dev/null || status=$?
  sk_pid=
  [ -n "$mode" ] && echo "  killed ($mode): spool: $(ls "$inst/spool" | tr "\n" " ") queued: $(perl "$here/todo.pl" "$inst/import.dat" | wc -l)"
  if [ -z "$mode" ] && [ "$status" -ne 0 ]; then
    fail "normal session ended with $status: $(cat "$run/out.txt")"
  fi
  import_queued
}

# verify ROUND: every token of the round was imported, from whole records.
verify() {
  local round=$1
  perl -e '
    use strict; use warnings;
    my ($round, $count, @files) = @ARGV;
    my %seen;
    for my $f (@files) {
      open(my $fh, "<:raw", $f) or die "$f: $!";
      local $/; my $data = <$fh>; close $fh;
      my $pos = 0;
      while ($pos < length $data) {
        substr($data, $pos) =~ /\AMemo #(\d+) \((\d+)\) *\n/ or die "$f: no record header at $pos\n";
        my ($hl, $len) = (length $&, $2);
        die "$f: record at $pos cut short\n" if $pos + $hl + $len > length $data;
        my $text = substr($data, $pos + $hl, $len);
        $text =~ /\ASubject: round (\d+) message (\d+)\n\ntoken-\1-\2\nx{3000}\n\.\.leading dot\n\z/
          or die "$f: record at $pos is not a whole message\n";
        $seen{$2}++ if $1 eq $round;
        $pos += $hl + $len;
      }
    }
    my @missing = grep { !$seen{$_} } 1 .. $count;
    die "round $round: messages never imported: @missing\n" if @missing;
    my $dups = grep { $seen{$_} > 1 } keys %seen;
    print "round $round: all $count imported, $dups imported twice\n";
  ' "$round" "$count" $(find "$imported" -type f | sort) || fail "round $round"
}

# How long a whole session through the relay takes: kills fall anywhere
# in it.
fill 0
start=$(date +%s%N)
( for _ in $(seq 1000); do [ -e "$run/quit.seen" ] && { date +%s%N >"$run/quit.at"; exit; }; sleep 0.005; done ) &
watch_pid=$!
sk_track "$watch_pid"
session "$proxy_port"
wait "$watch_pid"
[ -s "$run/quit.at" ] || fail "the calibrating session sent no QUIT"
span_ms=$((($(cat "$run/quit.at") - start) / 1000000))
rm -f "$imported"/*
echo "a session through the relay reaches its QUIT after $span_ms ms"

round=0
for mode in delete leave; do
  extra=""
  [ "$mode" = leave ] && extra="Delete Mail=NO"
  for kind in kill kill kill kill kill quit quit; do
    round=$((round + 1))
    fill "$round"
    rm -f "$inst/net/alice.pml" "$imported"/*
    session "$proxy_port" "$kind" "$extra"
    session "$DOVECOT_PORT" "" "$extra"
    verify "$round"
    left=$(find "$dv/mail/alice/new" "$dv/mail/alice/cur" -type f | wc -l)
    if [ "$mode" = delete ]; then
      [ "$left" = 0 ] || fail "round $round: $left messages left on the server after a normal session"
    else
      [ "$left" = "$count" ] || fail "round $round: $left of $count messages on the server"
      # Remembered now: a further session fetches nothing.
      session "$DOVECOT_PORT" "" "$extra"
      [ -z "$(find "$imported" -type f -newer "$inst/net/alice.pml")" ] || fail "round $round: fetched again"
    fi
    # Nothing of a killed session lingers in the spool folder once the next
    # one has run.
    [ -z "$(ls "$inst/spool")" ] || fail "round $round: left in the spool folder: $(ls "$inst/spool")"
  done
done
echo "pop3 sessions killed at random: ok"
