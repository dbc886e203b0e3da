#!/usr/bin/env bash
# Whole skylark sessions on the NetworkManager provider (the default) with a
# stand-in nmcli first on PATH: no NetworkManager runs here, so these check
# the commands skylark gives nmcli and what it makes of the answers, not a
# real modem. The stand-in (tests/integration/dialup/nmcli) answers from
# files and records every call in $NMCLI_STATE/calls.
set -u
build=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/sk_dialup_nmcli.XXXXXX)
. "$src/tests/integration/dialup/install.sh"
sk_on_exit '' "$work"

export PATH="$src/tests/integration/dialup:$PATH"
uuid=5f3c9a7e-0001-4d2a-9c1e-111111111111

# nm DIR: a fresh stand-in state for DIR with a modem profile and a wired
# line that is up.
nm() {
  export NMCLI_STATE=$1/nm
  mkdir -p "$NMCLI_STATE"
  printf 'Home Dial:%s:gsm\nWired:5f3c9a7e-0002:802-3-ethernet\n' "$uuid" >"$NMCLI_STATE/profiles"
  printf 'Wired:5f3c9a7e-0002:activated\n' >"$NMCLI_STATE/active"
}
calls() { cat "$NMCLI_STATE/calls" 2>/dev/null; }
called() { calls | grep -qxF -- "$1"; }
ups() { calls | grep -c '\[connection\]\[up\]' || true; }

# --- A dial with the settings' number, user name and scrambled password ------
d=$work/dial
nm "$d"
make_install "$d" "Ras Entry=home dial
Ras Number=*99#
Ras Username=joe
Ras Password=\$zzzz
Auto Terminate Time=1"
run "$d"
check "dial: the profiles and active connections listed" called "[-t][-f][NAME,UUID,TYPE][connection][show]"
check "dial: the settings for this activation only" \
  called "[connection][modify][--temporary][uuid][$uuid][gsm.number][*99#][gsm.username][joe]"
check "dial: one connection up, by the profile's uuid" [ "$(ups)" = 1 ]
check "dial: up started with its own wait" bash -c "grep -q '^\[--wait\]\[90\]\[connection\]\[up\]\[uuid\]\[$uuid\]\[passwd-file\]' '$NMCLI_STATE/calls'"
check "dial: the password reached nmcli in plain form, in a private file" \
  [ "$(cat "$NMCLI_STATE/passwd.1")" = "gsm.password:NAJI" -a "$(cat "$NMCLI_STATE/passwd.1.mode")" = 600 ]
check "dial: no password on a command line" bash -c "! grep -q NAJI '$NMCLI_STATE/calls'"
check "dial: logged with the settings' name" logged "$d" "Ras dialling home dial"
check "dial: clients started" logged "$d" "Starting smtp client"
check "dial: hung up at the end" called "[connection][down][uuid][$uuid]"
check "dial: the line is down when the program has ended" [ "$(cat "$NMCLI_STATE/active")" = "Wired:5f3c9a7e-0002:activated" ]
check "dial: the run ended (rc=$rc)" [ "$rc" -ne 124 ]

# --- The profile already up: used as it is --------------------------------
for sw in "" /disconnect; do
  d=$work/existing${sw#/}
  nm "$d"
  printf 'Home Dial:%s:activated\n' "$uuid" >>"$NMCLI_STATE/active"
  make_install "$d" "Ras Entry=Home Dial
Auto Terminate Time=1"
  run "$d" $sw
  check "existing $sw: not dialled" [ "$(ups)" = 0 ]
  check "existing $sw: the phonebook not even listed" bash -c "! grep -qxF '[-t][-f][NAME,UUID,TYPE][connection][show]' '$NMCLI_STATE/calls'"
  check "existing $sw: clients started" logged "$d" "Starting smtp client"
  if [ -z "$sw" ]; then
    check "existing: the line stays up" bash -c "! grep -q down '$NMCLI_STATE/calls'"
  else
    check "existing /disconnect: the line is dropped" called "[connection][down][uuid][$uuid]"
  fi
done

# --- A busy line, one retry ------------------------------------------------
d=$work/busy
nm "$d"
printf 'fail 4 The line is busy.\n' >"$NMCLI_STATE/up"
make_install "$d" "Ras Entry=Home Dial
Ras Retry Count=1"
run "$d"
check "busy: two dials" [ "$(ups)" = 2 ]
check "busy: nmcli's reason logged for each" \
  [ "$(count "$d/net/net.log" 'RasDial failed, Connection activation failed: The line is busy.')" = 2 ]
check "busy: no client started" not_logged "$d" "Starting smtp client"
check "busy: the run ended (rc=$rc)" [ "$rc" -ne 124 ]

# --- The line lost while the session runs ---------------------------------
d=$work/lost
nm "$d"
make_install "$d" "Ras Entry=Home Dial
Auto Terminate Time=600"
begin=$(date +%s)
start "$d"
for _ in $(seq 100); do
  grep -q "Home Dial:$uuid:activated" "$NMCLI_STATE/active" && break
  sleep 0.1
done
sleep 2
printf 'Wired:5f3c9a7e-0002:activated\n' >"$NMCLI_STATE/active"
wait "$pid"
rc=$?
spent=$(($(date +%s) - begin))
check "lost: clients started" logged "$d" "Starting smtp client"
check "lost: the session closed long before its idle time ($spent s, rc=$rc)" [ "$spent" -lt 30 -a "$rc" -ne 124 ]
check "lost: no message of its own" not_logged "$d" "RasGetConnectStatus error"

# --- NetworkManager not running, and no nmcli at all ------------------------
d=$work/nonm
nm "$d"
echo 8 >"$NMCLI_STATE/exit"
make_install "$d" "Ras Entry=Home Dial"
run "$d"
check "no NetworkManager: the connection list cannot be read" logged "$d" "RasEnumConnections returned 711"
check "no NetworkManager: no client started" not_logged "$d" "Starting smtp client"

d=$work/nonmcli
nm "$d"
make_install "$d" "Ras Entry=Home Dial"
# Nothing on PATH at all, so that an nmcli installed here is not found.
mkdir -p "$work/empty"
(cd "$d" && timeout 60 env PATH="$work/empty" ./skylark net /sched >"$d/out" 2>"$d/err" </dev/null)
check "no nmcli: said why" logged "$d" "No dial-up provider: nmcli is not on PATH"
check "no nmcli: as a missing dial-up library" logged "$d" "RasEnumConnections returned 126"

exit $failed
