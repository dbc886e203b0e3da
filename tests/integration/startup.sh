#!/usr/bin/env bash
# Runs the built skylark in scratch installations: a session that runs to its
# end, the start-ups that must end early with a reason and a non-zero status,
# two sessions of one service at once, and a start-up that would wait for
# ever on a FIFO. A tiny add-on library with an AddToDoList export is built here so
# the start-up does not depend on the real one.
set -u
build=$1
bin="$build/skylark"
if [ ! -x "$bin" ]; then
  echo "FAIL no skylark program in $build"
  exit 1
fi

work=$(mktemp -d /tmp/sk_startup.XXXXXX)
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sk_on_exit '' "$work"
failed=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; failed=1; }
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

cat >"$work/addon.cpp" <<'EOF'
#include <cstdint>
extern "C" int AddToDoList(char*, const char*, const char*, uint32_t) { return 1; }
EOF
cat >"$work/noexport.cpp" <<'EOF'
extern "C" int SomethingElse() { return 0; }
EOF
c++ -shared -fPIC -o "$work/addon.so" "$work/addon.cpp" || exit 1
c++ -shared -fPIC -o "$work/noexport.so" "$work/noexport.cpp" || exit 1

# install DIR [LIB]: program, add-on library and settings for a session that
# has nothing to do and ends after one idle second.
make_install() {
  local dir=$1 lib=${2-$work/addon.so}
  mkdir -p "$dir/net"
  cp "$bin" "$dir/skylark"
  [ -n "$lib" ] && cp "$lib" "$dir/libsidecar32.so"
  cat >"$dir/HOLLIBAR.INI" <<EOF
[Main]
Message Path=$dir/
[service net]
Auto Terminate Time=1
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Enabled=NO
EOF
}

# run DIR ARGS...: runs the installed program from DIR; sets rc, out, err.
run() {
  local dir=$1
  shift
  (cd "$dir" && timeout 60 ./skylark "$@" >"$work/out" 2>"$work/err" </dev/null)
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

mode() { stat -c %a "$1"; }
one_line_reason() { [ -n "$err" ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [[ $err == skylark:* ]]; }

# --- A session that runs -------------------------------------------------
d=$work/run
make_install "$d"
run "$d" net /user=fred /sched
check "session exits 0 (rc=$rc, stderr: $err)" [ "$rc" -eq 0 ]
log=$d/net/net.log
check "event log exists" [ -f "$log" ]
check "event log is owner-only" [ "$(mode "$log")" = 600 ]
check "success log exists and is empty" [ -f "$d/net/success.log" -a ! -s "$d/net/success.log" ]
check "success log is owner-only" [ "$(mode "$d/net/success.log")" = 600 ]
check "header: start time" grep -Eq '^Connect-Started-At: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' "$log"
check "header: pointer width" grep -qx "Quillon: Internet Communications Module ($(getconf LONG_BIT)bit version)" "$log"
check "header: command line" grep -qx 'Command-Line: net /user=fred /sched' "$log"
check "header: program directory" grep -qx "Exe-Path: $d/" "$log"
check "header: settings file" grep -qx "Ini-File: $d/HOLLIBAR.INI" "$log"
check "header: service" grep -qx "Service-Section: service net" "$log"
check "header: service path" grep -qx "Service-Path: $d/net/" "$log"
check "header: socket layer" grep -q '^Winsock: Linux sockets' "$log"
check "header ends in two empty lines" grep -Pzq 'WS-Status: [^\n]*\n\n\n' "$log"
check "connect completed line" grep -Eq $'^Connect completed at [0-9]{2}:[0-9]{2}:[0-9]{2} \\(internet #[0-9]+\\)\r$' "$log"
check "log lines end in CR LF" [ "$(grep -c $'\r$' "$log")" -ge 1 ]

# --- Settings path with a blank, given on the command line -------------------
d=$work/blank
make_install "$d"
mkdir -p "$d/my settings"
mv "$d/HOLLIBAR.INI" "$d/my settings/site.ini"
# The service word comes first: a quoted ini= before it would leave its
# closing quote to be read as the service word.
run "$d" net "/ini=$d/my settings/site.ini" /sched
check "ini= path with a blank: exits 0 (rc=$rc, stderr: $err)" [ "$rc" -eq 0 ]
check "ini= path with a blank is used whole" grep -qx "Ini-File: $d/my settings/site.ini" "$d/net/net.log"
check "ini= path with a blank is quoted in the command line" grep -qx "Command-Line: net /ini=\"$d/my settings/site.ini\" /sched" "$d/net/net.log"

# --- An event log that is a link is not followed; the run goes on -------------
d=$work/loglink
make_install "$d"
echo keep >"$d/victim"
ln -s "$d/victim" "$d/net/net.log"
run "$d" /sched
check "event log link: session still exits 0 (rc=$rc, stderr: $err)" [ "$rc" -eq 0 ]
check "event log link: target untouched" [ "$(cat "$d/victim")" = keep ]

# --- Start-ups that end early ----------------------------------------------
d=$work/nolib
make_install "$d" ""
run "$d" /sched
check "no add-on library: non-zero exit (rc=$rc)" [ "$rc" -ne 0 ]
check "no add-on library: one line on stderr ($err)" one_line_reason
check "no add-on library: no event log yet" [ ! -e "$d/net/net.log" ]

d=$work/noexport
make_install "$d" "$work/noexport.so"
run "$d" /sched
check "add-on library without AddToDoList: non-zero exit (rc=$rc)" [ "$rc" -ne 0 ]
check "add-on library without AddToDoList: one line on stderr ($err)" one_line_reason

# A FIFO in the add-on library's place: the loader would wait on it for
# ever; start-up refuses it and ends.
d=$work/libfifo
make_install "$d" ""
mkfifo "$d/libsidecar32.so"
run "$d" /sched
check "add-on library a FIFO: start-up ends with 1, not waiting (rc=$rc)" [ "$rc" -eq 1 ]
check "add-on library a FIFO: one line on stderr ($err)" one_line_reason

d=$work/nosuccess
make_install "$d"
mkdir "$d/net/success.log"
run "$d" /sched
check "success log not creatable: non-zero exit (rc=$rc)" [ "$rc" -ne 0 ]
check "success log not creatable: one line on stderr ($err)" one_line_reason
check "success log not creatable: logged" grep -q "^ERR Can't create $d/net/success.log (internet #[0-9]*)" "$d/net/net.log"

d=$work/successlink
make_install "$d"
echo keep >"$d/victim"
ln -s "$d/victim" "$d/net/success.log"
run "$d" /sched
check "success log link: not followed (rc=$rc)" [ "$rc" -ne 0 -a "$(cat "$d/victim")" = keep ]

# --- One session per service ----------------------------------------------
# Two sessions of one service started together: one runs, the other is
# turned away at once with status 4, naming the one that runs, and writes
# nothing into its logs.
d=$work/twice
make_install "$d"
sed -i 's/^Auto Terminate Time=1$/Auto Terminate Time=3/' "$d/HOLLIBAR.INI"
(cd "$d" && exec ./skylark net /sched >"$work/out.1" 2>"$work/err.1" </dev/null) &
pid1=$!
sk_track "$pid1"
(cd "$d" && exec ./skylark net /sched >"$work/out.2" 2>"$work/err.2" </dev/null) &
pid2=$!
sk_track "$pid2"
wait $pid1
rc1=$?
wait $pid2
rc2=$?
if [ "$rc1" -eq 4 ]; then loser=1 winner_pid=$pid2 winner_rc=$rc2; else loser=2 winner_pid=$pid1 winner_rc=$rc1; fi
loser_rc=$((loser == 1 ? rc1 : rc2))
loser_err=$(cat "$work/err.$loser")
check "two sessions: one runs to its end (rc=$winner_rc)" [ "$winner_rc" -eq 0 ]
check "two sessions: the other ends with 4 (rc=$loser_rc)" [ "$loser_rc" -eq 4 ]
check "two sessions: one line naming the running one ($loser_err)" \
  [ "$loser_err" = "skylark: another session of service net is running, pid $winner_pid" ]
check "two sessions: one header in the event log" [ "$(grep -c '^Connect-Started-At:' "$d/net/net.log")" -eq 1 ]
check "two sessions: one end in the event log" [ "$(grep -c '^Connect completed at' "$d/net/net.log")" -eq 1 ]
run "$d" net /sched
check "the service is free again once the session is over (rc=$rc, stderr: $err)" [ "$rc" -eq 0 ]

# --- Start-up cannot hang ---------------------------------------------------
# A FIFO in the reply script's place, which nobody writes to: the script is
# refused without waiting, and SIGTERM (from timeout after two seconds) ends
# the run in order (3, aborted) or at once (143). 137 would mean the signal
# was not enough and the run had to be killed.
d=$work/fifo
make_install "$d"
sed -i 's/^Auto Terminate Time=1$/Auto Terminate Time=60/' "$d/HOLLIBAR.INI"
mkfifo "$d/net/REPLY.EBS"
(cd "$d" && timeout --preserve-status -s TERM -k 10 2 ./skylark /sched >"$work/out" 2>"$work/err" </dev/null)
rc=$?
check "FIFO as REPLY.EBS: SIGTERM ends the run (rc=$rc)" [ "$rc" -eq 3 -o "$rc" -eq 143 ]

# --- Options of the program itself ----------------------------------------
d=$work/opts
make_install "$d"
run "$d" --help
check "--help exits 0 with usage" [ "$rc" -eq 0 -a "${out:0:6}" = "Usage:" ]
check "--help lists the exit statuses" grep -q '^  4  another session of the same service is running$' <<<"$out"
check "--help starts no session" [ ! -e "$d/net/net.log" ]
run "$d" --version
check "--version exits 0" [ "$rc" -eq 0 -a "${out:0:8}" = "skylark " ]
run "$d" --bogus
check "unknown option is a start-up failure with a reason (rc=$rc)" [ "$rc" -eq 1 -a -n "$err" ]

exit $failed
