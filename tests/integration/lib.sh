# Sourced by every integration script and by the helpers that start servers:
# each server runs in a session of its own, so that what it forks (an nnrpd
# per reader, postfix's and dovecot's children) can be found and stopped with
# it, and the script's scratch folders go only once all of it is gone.
#
#   sk_bg VAR CMD...       runs CMD in the background in a new session (its
#                          pid is the session's id) and puts the pid in VAR;
#                          the server is stopped at exit if nobody did
#                          earlier. Redirections and VAR=value words in
#                          front apply to CMD.
#   sk_track PID           the same for a process started some other way
#   sk_stop PID [CMD...]   stops PID and everything it started: CMD (default:
#                          SIGTERM to PID), then SIGTERM and at last SIGKILL
#                          to whatever of it is left; returns once all of it
#                          is gone
#   sk_on_exit FUNC [DIR...]  when the script ends (normally, failing, or on
#                          INT, TERM, HUP): FUNC, then every tracked server
#                          still there is stopped, then DIRs are removed; a
#                          later call replaces FUNC and DIRs (a debug switch
#                          that keeps the folders calls it without DIRs)
#   sk_stop_all            stops every tracked server, newest first
#
# And the set-up every session script shares. The scripts keep their scratch
# folder in $run and the installation under test in $inst:
#
#   sk_xdg DIR             XDG_RUNTIME_DIR=DIR/xdg (made, mode 0700, and
#                          exported): the named endpoints of this run's
#                          programs go there, apart from any other run's
#   fail MSG...            prints "FAIL: MSG" to standard error, the end of
#                          the event log ($SK_EVENT_LOG, by default
#                          $inst/net/net.log; its last $SK_LOG_LINES lines,
#                          40 unless set), then what the script's
#                          fail_details prints, if it has one, and ends the
#                          script with status 1
#   session [WANT [ARG...]]  one session: $inst/skylark net with the words
#                          in SK_SESSION_ARGS (default /sched) and ARG...,
#                          no input, its output in $run/out.txt, at most
#                          $SK_SESSION_TIMEOUT seconds (120 unless set);
#                          fails unless it ends with status WANT (0 unless
#                          given). The script's before_session runs first,
#                          if it has one (to clear the spool, hand a
#                          mailbox back ...)
#   sk_session WANT [ARG...]  the same, for a script's own session that
#                          checks more afterwards
#   sk_free_port           prints a loopback port for a server of the
#                          script, free for TCP and UDP, that no other
#                          script running at the same time is handed
#                          (see below)
#   sk_make_pki DIR CN SANS  the test certificates in DIR (see
#                          tests/support/testpki.sh, which the unit tests
#                          use too): ca.pem, other-ca.pem, server.pem and
#                          server.key for CN with the subjectAltName SANS,
#                          expired.pem, other-server.pem and .key

[ -n "${SK_LIB_LOADED:-}" ] && return 0
SK_LIB_LOADED=1
SK_TRACKED=()
declare -gA SK_START=() SK_STOPPED=()
SK_EXIT_FUNC=
SK_EXIT_DIRS=()
SK_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# "pid:start" of PID and of everything belonging to it: its descendants,
# and the members of the session and process group it leads (those stay
# there when the leader is gone and they are orphaned; the kernel gives no
# new process an id still in use as a session's or group's). With START,
# a process now at PID that began at another time is someone else's.
sk_family() {
  perl -e '
    my (%ppid, %pgrp, %sid, %start, %state);
    for my $f (glob "/proc/[0-9]*/stat") {
      open(my $h, "<", $f) or next;
      my $l = <$h>;
      next unless defined $l;
      my ($pid) = $l =~ /^(\d+)/;
      my @f = split " ", substr($l, rindex($l, ")") + 2);
      next if $f[0] eq "Z" || $f[0] eq "X";
      ($state{$pid}, $ppid{$pid}, $pgrp{$pid}, $sid{$pid}, $start{$pid}) = ($f[0], $f[1], $f[2], $f[3], $f[19]);
    }
    my %in;
    my ($root, $born) = @ARGV;
    exit 0 if $born ne "" && exists $start{$root} && $start{$root} ne $born;
    $in{$root} = 1 if exists $start{$root};
    for my $p (keys %start) { $in{$p} = 1 if $sid{$p} == $root || $pgrp{$p} == $root }
    my $grown = 1;
    while ($grown) {
      $grown = 0;
      for my $p (keys %start) {
        next if $in{$p} || !$in{$ppid{$p}};
        $in{$p} = 1;
        $grown = 1;
      }
    }
    print join(" ", map { "$_:$start{$_}" } sort { $a <=> $b } keys %in), "\n";' "$1" "${2:-}"
}

# The start time of a running process in SK_START_OF ("-" when it is gone),
# read without a fork: callers start a process and time it right after.
sk_start_of() {
  local line= f
  SK_START_OF=-
  { read -r line </proc/"$1"/stat; } 2>/dev/null || return 0
  # shellcheck disable=SC2206
  f=(${line##*) })
  SK_START_OF=${f[19]}
}

# Those of the "pid:start" words still running (a zombie has ended).
sk_alive() {
  local w line f left=()
  for w in "$@"; do
    line=
    { read -r line </proc/"${w%%:*}"/stat; } 2>/dev/null || continue
    # shellcheck disable=SC2206
    f=(${line##*) })
    [ "${f[0]}" != Z ] && [ "${f[0]}" != X ] && [ "${f[19]}" = "${w#*:}" ] && left+=("$w")
  done
  echo "${left[*]}"
}

# Waits up to SECS for the processes to end; prints those still there.
sk_wait_gone() {
  local secs=$1 left end
  shift
  left="$*"
  end=$((${EPOCHREALTIME/./} + secs * 1000000))
  while :; do
    # shellcheck disable=SC2086
    left=$(sk_alive $left)
    [ -z "$left" ] && return 0
    [ "${EPOCHREALTIME/./}" -lt "$end" ] || break
    sleep 0.05
  done
  printf '%s\n' "$left"
}

sk_signal() {
  local sig=$1 w
  shift
  for w in "$@"; do kill "-$sig" "${w%%:*}" 2>/dev/null || true; done
}

sk_bg() {
  local var=$1
  shift
  setsid "$@" &
  printf -v "$var" '%s' "$!"
  sk_track "$!"
}

sk_track() {
  SK_TRACKED+=("$1")
  # Gone already ("-"): only what it left in its session counts.
  sk_start_of "$1"
  SK_START[$1]=$SK_START_OF
  unset "SK_STOPPED[$1]"
}

sk_stop() {
  local pid=${1:-} family left p rest=()
  # Once stopped, the pid may be someone else's by now.
  [ -n "$pid" ] && [ -z "${SK_STOPPED[$pid]:-}" ] || return 0
  shift
  family=$(sk_family "$pid" "${SK_START[$pid]:-}")
  if [ -n "$family" ]; then
    if [ $# -gt 0 ]; then
      "$@" || true
    else
      kill -TERM "$pid" 2>/dev/null || true
    fi
    # shellcheck disable=SC2086
    left=$(sk_wait_gone 10 $family)
    if [ -n "$left" ]; then
      # shellcheck disable=SC2086
      sk_signal TERM $left
      # shellcheck disable=SC2086
      left=$(sk_wait_gone 3 $left)
    fi
    if [ -n "$left" ]; then
      # shellcheck disable=SC2086
      sk_signal KILL $left
      # shellcheck disable=SC2086
      left=$(sk_wait_gone 5 $left)
      [ -z "$left" ] || echo "still running after SIGKILL: $left" >&2
    fi
  fi
  # Collects its status if it is this shell's child.
  wait "$pid" 2>/dev/null || true
  for p in "${SK_TRACKED[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
  SK_TRACKED=("${rest[@]}")
  unset "SK_START[$pid]"
  SK_STOPPED[$pid]=1
}

sk_stop_all() {
  local i
  for ((i = ${#SK_TRACKED[@]} - 1; i >= 0; i--)); do
    sk_stop "${SK_TRACKED[i]}"
  done
  SK_TRACKED=()
}

sk_on_exit() {
  SK_EXIT_FUNC=$1
  shift
  SK_EXIT_DIRS=("$@")
  trap sk_exit_handler EXIT
  # Without these an interrupted script would go on after the signal's
  # foreground command, or end without its EXIT trap.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

sk_exit_handler() {
  local rc=$?
  # A second Ctrl-C must not cut the stopping short.
  trap '' INT TERM HUP
  set +e
  [ -n "$SK_EXIT_FUNC" ] && "$SK_EXIT_FUNC"
  sk_stop_all
  sk_release_ports
  [ ${#SK_EXIT_DIRS[@]} -eq 0 ] || rm -rf "${SK_EXIT_DIRS[@]}"
  exit "$rc"
}

# Ports for the scripts' servers come from 20000-32767, below the kernel's
# range for ephemeral ports (32768 and up), so no client connection and no
# test binding port 0 can be handed one; each is claimed with an atomic
# mkdir holding the script's pid, so scripts running at once never pick the
# same port between one's check and its server's bind. The claims go when
# the script ends; a claim whose script is gone is taken over.
SK_PORT_DIR=${TMPDIR:-/tmp}/skylark-ports-$(id -u)
sk_free_port() {
  local port owner tries
  mkdir -p -m 700 "$SK_PORT_DIR"
  for tries in $(seq 400); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 12768))
    if ! mkdir "$SK_PORT_DIR/$port" 2>/dev/null; then
      owner=$(cat "$SK_PORT_DIR/$port/pid" 2>/dev/null || true)
      # A claim still being written, or one of a live script: not ours.
      [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null || continue
      rm -rf "$SK_PORT_DIR/$port"
      mkdir "$SK_PORT_DIR/$port" 2>/dev/null || continue
    fi
    echo "$$" >"$SK_PORT_DIR/$port/pid"
    if perl -MIO::Socket::INET -e '
        my $p = $ARGV[0];
        IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => $p, ReuseAddr => 1) or exit 1;
        IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $p, Proto => "udp") or exit 1;' "$port"; then
      echo "$port"
      return 0
    fi
    rm -rf "$SK_PORT_DIR/$port"
  done
  echo "sk_free_port: no free port" >&2
  return 1
}

sk_release_ports() {
  local claim
  for claim in "$SK_PORT_DIR"/*/pid; do
    [ -f "$claim" ] && [ "$(cat "$claim" 2>/dev/null)" = "$$" ] && rm -rf "${claim%/pid}"
  done
  return 0
}

sk_make_pki() {
  bash "$SK_LIB_DIR/../support/testpki.sh" "$@" && [ -s "$1/server.pem" ] && [ -s "$1/expired.pem" ]
}

sk_xdg() {
  export XDG_RUNTIME_DIR=$1/xdg
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# To standard error: a check may run in a command substitution.
fail() {
  local log=${SK_EVENT_LOG-${inst:+$inst/net/net.log}}
  {
    echo "FAIL: $*"
    if [ -n "$log" ]; then
      echo "--- event log"
      tr -d '\r' <"$log" 2>/dev/null | tail -"${SK_LOG_LINES:-40}" || true
    fi
    if declare -F fail_details >/dev/null; then fail_details || true; fi
  } >&2
  exit 1
}

session() { sk_session "$@"; }

sk_session() {
  local want=${1:-0} status=0
  [ $# -eq 0 ] || shift
  if declare -F before_session >/dev/null; then before_session; fi
  timeout "${SK_SESSION_TIMEOUT:-120}" "$inst/skylark" net "${SK_SESSION_ARGS[@]-/sched}" "$@" </dev/null \
    >"$run/out.txt" 2>&1 || status=$?
  [ "$status" = "$want" ] || fail "skylark ended with $status, not $want: $(cat "$run/out.txt")"
}
