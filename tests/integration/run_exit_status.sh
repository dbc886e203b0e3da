#!/usr/bin/env bash
# Whole runs that could not do what they were asked, each with the exit
# status a scheduler reads and the event-log line that says why: a dial-up
# entry that does not exist, a line busy on every dial, a line lost while
# the session runs, and reply-script lines that cannot be carried out. A
# run where everything works still ends 0.
set -u
build=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/sk_exit_status.XXXXXX)
. "$src/tests/integration/dialup/install.sh"
sk_on_exit '' "$work"

# case NAME SETTINGS PROVIDER-SCRIPT REPLY-SCRIPT STATUS LOG-LINE
# Runs one session (with its summary, so not /sched: standard output is a
# file, which draws no panel) and checks its exit status and event log.
case_() {
  local name=$1 settings=$2 provider=$3 script=$4 want=$5 line=$6
  local d=$work/$name
  # The case's own settings come first: the first of a key wins.
  make_install "$d" "$settings
Ras Provider=SCRIPT
Ras Script=$d/dial.script
Auto Terminate Time=1"
  printf '%s\n' "$provider" >"$d/dial.script"
  [ -n "$script" ] && printf '%b' "$script" >"$d/net/REPLY.EBS"
  (cd "$d" && timeout 60 ./skylark net >"$d/out" 2>"$d/err" </dev/null)
  rc=$?
  check "$name: exit status $want (got $rc)" [ "$rc" = "$want" ]
  if [ -n "$line" ]; then
    check "$name: logged \"$line\"" logged "$d" "$line"
  else
    check "$name: no error logged" not_logged "$d" "ERR "
  fi
}

# The summary names why nothing could be done.
summary_has() { grep -qF -- "$2" "$work/$1/out"; }

case_ unknown-entry "Ras Entry=office" "entry Home" "" 2 "ERR Unknown RAS entry office"
check "unknown-entry: the summary says why" summary_has unknown-entry "Failed: Unknown RAS entry office"

case_ always-busy "Ras Entry=Home
Ras Retry Count=1" "entry Home
dial
  error 676" "" 2 "No dial-up connection could be made"
check "always-busy: both dials failed" [ "$(count "$work/always-busy/net/net.log" 'RasDial failed, The line is busy')" = 2 ]
check "always-busy: the summary says why" summary_has always-busy "Failed: No dial-up connection could be made"

case_ lost "Ras Entry=Home
Auto Terminate Time=600" "entry Home
dial
  state connected x10
  lost" "" 2 "The dial-up line was lost before the session's work was done"

case_ connected-ok "Ras Entry=Home" "entry Home
dial
  state connected" 'Sub Script()\r\nEnd Sub\r\n' 0 ""

# Reply scripts, with no dial-up at all.
case_ unknown-command "Ras Dial=NO" "" 'Sub Script()\r\nBogusVerb 1,2\r\nEnd Sub\r\n' 2 \
  "ERR Unknown script command BogusVerb 1,2"
case_ short-mailto "Ras Dial=NO" "" 'Sub Script()\r\nMailTo "t","a@x"\r\nEnd Sub\r\n' 2 \
  'ERR Script line not carried out, a field it needs is missing: MailTo "t","a@x"'
case_ say-missing-file "Ras Dial=NO" "" "Sub Script()\r\nSay \"t\",\"grp\",\"x\",1,\"S\",\"$work/gone.txt\"\r\nEnd Sub\r\n" 2 \
  "ERR Script line not carried out, a file it names cannot be read: Say"
case_ lf-script-ok "Ras Dial=NO" "" 'Sub Script()\nGetGroupArticles "t","grp.a","h"\nEnd Sub\n' 0 ""
case_ no-script-ok "Ras Dial=NO" "" "" 0 ""

exit $failed
