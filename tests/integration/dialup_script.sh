#!/usr/bin/env bash
# Whole skylark sessions over a dial-up line played by the scripted provider
# (Ras Provider=SCRIPT): a busy line redialled, a line another program had
# already brought up, nodisconnect, an abort while dialling, and a line lost
# while the session runs. The provider's trace has a line for every dial and
# hang-up with the program's tick count, so the time between dials is read
# from it.
set -u
build=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/sk_dialup_script.XXXXXX)
. "$src/tests/integration/dialup/install.sh"
sk_on_exit '' "$work"

# install DIR SETTINGS SCRIPT: an installation on the scripted provider,
# with the dial-up SETTINGS and the provider's SCRIPT, tracing to DIR/trace.
install() {
  make_install "$1" "Ras Provider=SCRIPT
Ras Script=$1/dial.script
$2"
  printf '%s\ntrace trace\n' "$3" >"$1/dial.script"
}
ticks() { grep "^$2" "$1/trace" | sed 's/.* at //'; }

# --- A busy line, Ras Retry Count 2: three dials, a second or more apart ----
d=$work/busy
install "$d" "Ras Entry=Home
Ras Retry Count=2" "entry Home
dial
  error 676"
run "$d"
check "busy: three dials" [ "$(count "$d/trace" 'dial "Home"')" = 3 ]
prev=
apart=1
for t in $(ticks "$d" dial); do
  [ -n "$prev" ] && [ $((t - prev)) -lt 1000 ] && apart=0
  prev=$t
done
check "busy: dials at least a second apart ($(ticks "$d" dial | tr '\n' ' '))" [ "$apart" = 1 ]
check "busy: each failure logged" [ "$(count "$d/net/net.log" 'RasDial failed, The line is busy')" = 3 ]
check "busy: two retries logged" [ "$(count "$d/net/net.log" 'Retrying RasDial...')" = 2 ]
check "busy: no client started" not_logged "$d" "Starting smtp client"
check "busy: the run ended (rc=$rc)" [ "$rc" -ne 124 ]

# --- The entry already connected by another program -------------------------
for sw in "" /disconnect; do
  d=$work/existing${sw#/}
  install "$d" "Ras Entry=Work
Auto Terminate Time=1" "entry Work
active Work"
  run "$d" $sw
  check "existing $sw: no dial" [ "$(count "$d/trace" 'dial ')" = 0 ]
  check "existing $sw: clients started" logged "$d" "Starting smtp client"
  if [ -z "$sw" ]; then
    check "existing: the line stays up" [ "$(count "$d/trace" hangup)" = 0 ]
  else
    check "existing /disconnect: the line is dropped" [ "$(count "$d/trace" 'hangup 1')" -ge 1 ]
  fi
done

# --- nodisconnect: the dialled line stays up, the run still ends -------------
d=$work/nodisconnect
install "$d" "Ras Entry=Home
Auto Terminate Time=1" "entry Home
dial
  pending x2
  state connected"
run "$d" /nodisconnect
check "nodisconnect: dialled once" [ "$(count "$d/trace" 'dial "Home"')" = 1 ]
check "nodisconnect: clients started" logged "$d" "Starting smtp client"
check "nodisconnect: no hang-up" [ "$(count "$d/trace" hangup)" = 0 ]
check "nodisconnect: the run ended (rc=$rc)" [ "$rc" -ne 124 ]

# --- Abort (a termination signal) while dialling ----------------------------
d=$work/abort
install "$d" "Ras Entry=Home
Ras Retry Count=2" "entry Home
dial
  pending"
start "$d"
for _ in $(seq 50); do
  [ -s "$d/trace" ] && grep -q '^dial' "$d/trace" && break
  sleep 0.1
done
sleep 1
kill -TERM "$pid"
wait "$pid"
rc=$?
check "abort: ended by itself after the signal (rc=$rc)" [ "$rc" -ne 124 ]
check "abort: logged" logged "$d" "Aborted by user"
check "abort: the dial was hung up" [ "$(count "$d/trace" 'hangup 1')" -ge 1 ]
check "abort: no redial" [ "$(count "$d/trace" 'dial "Home"')" = 1 ]
check "abort: no client started" not_logged "$d" "Starting smtp client"

# --- The line lost while the session runs ----------------------------------
d=$work/lost
install "$d" "Ras Entry=Home
Auto Terminate Time=600" "entry Home
dial
  state connected x10
  lost"
begin=$(date +%s)
run "$d"
spent=$(($(date +%s) - begin))
check "lost: clients started" logged "$d" "Starting smtp client"
check "lost: the session closed long before its idle time ($spent s)" [ "$spent" -lt 30 ]
check "lost: no message of its own" not_logged "$d" "RasGetConnectStatus error"
check "lost: the run ended by itself (rc=$rc)" [ "$rc" -ne 124 ]

exit $failed
