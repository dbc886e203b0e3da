#!/usr/bin/env bash
# Runs skylark in a terminal the way a person would, inside a private tmux
# server: reads the status panel with capture-pane, presses Enter (nothing
# may happen) and Escape (the session closes), then checks the exit status,
# the rows printed when the panel closed, and the event log. Also the runs
# that draw nothing: with the sched switch and with output that is no
# terminal (the summary printed once in both).
set -u
. "$(dirname "${BASH_SOURCE[0]}")/panel/tmux.sh"
panel_setup "$1" panel

# install NAME EXTRA-SETTINGS: a program folder with its settings.
install() {
  local d=$work/$1
  mkdir -p "$d/net"
  cp "$bin" "$d/skylark"
  cp "$work/addon.so" "$d/libsidecar32.so"
  printf '[Main]\nMessage Path=%s/\n[service net]\n%s' "$d" "$2" >"$d/HOLLIBAR.INI"
}

# --- The full panel --------------------------------------------------------
# A session that would idle for ten minutes: only Escape ends it in time.
install full "Auto Terminate Time=600
"
start full net
d=$work/full
if ! wait_for 30 shows "Quillon Internet Communications - net"; then
  bad "panel shows its title"
  screen
  cat "$work/full.err" 2>/dev/null
  exit 1
fi
ok "panel shows its title"
# Let the first cycle run so the status line has left its set-up text.
wait_for 10 shows "secs" || true
panel=$(screen)
for caption in "Status:" "POP3:" "SMTP Tx:" "SMTP Rx:" "NNTP:" " Status " "[Esc] Abort"; do
  check "panel shows '$caption'" grep -qF -- "$caption" <<<"$panel"
done
check "the status line counts idle seconds" grep -Eq 'Status: Idle [0-9]+ secs +0cps' <<<"$panel"
check "client rows are idle with their throughput" [ "$(grep -Ec '(POP3|SMTP Tx|SMTP Rx|NNTP): .* 0cps' <<<"$panel")" -eq 4 ]

# The activity mark alternates from cycle to cycle, like the two icons.
check "activity mark shows one phase" wait_for 10 shows "(*)"
check "activity mark shows the other phase" wait_for 10 shows "( )"

tm send-keys -t "$pane" "?"
check "the About box opens" wait_for 5 shows "QN Internet Communications Version 1.0"
tm send-keys -t "$pane" x
check "any key closes the About box" wait_for 5 bash -c "! tmux -S '$sock' capture-pane -p -t '$pane' | grep -q 'Version 1.0'"

# idle_secs: the idle seconds the status line shows now (empty if none).
idle_secs() { screen | grep -Eo 'Idle [0-9]+ secs' | head -1 | grep -Eo '[0-9]+'; }
before=$(idle_secs)
tm send-keys -t "$pane" Enter
# Two more cycles: at least one of them after the key.
counted_on() {
  local n
  n=$(idle_secs)
  [ -n "$n" ] && [ "$n" -gt $((${before:-0} + 1)) ]
}
check "Enter does nothing: the idle count goes on" wait_for 10 counted_on
check "Enter does nothing: still running" bash -c "! [ -s '$work/full.rc' ]"
check "Enter does nothing: panel still shown" shows "[Esc] Abort"

tm send-keys -t "$pane" Escape
if wait_for 30 ended; then ok "Escape ends the session"; else bad "Escape ends the session"; fi
rc=$(cat "$work/full.rc" 2>/dev/null)
# Escape aborted the run: the exit status says so.
check "exit status 3 (rc=$rc, stderr: $(head -c 300 "$work/full.err" 2>/dev/null))" [ "$rc" = 3 ]
after=$(screen)
check "final rows printed once after the panel" [ "$(grep -c 'Status: Building scratchpad, 0 bytes' <<<"$after")" -eq 1 ]
check "final rows hold every caption" grep -qF "SMTP Rx:" <<<"$after"
for caption in "POP3:" "SMTP Tx:" "SMTP Rx:" "NNTP:"; do
  check "summary: one line for $caption" [ "$(grep -c -- "^ *$caption .*cps$" <<<"$after")" -eq 1 ]
done
log=$d/net/net.log
check "event log: aborted by user" grep -q 'Aborted by user' "$log"
check "event log: aborted once" [ "$(grep -c 'Aborted by user' "$log")" -eq 1 ]
check "event log: clients were started" grep -q 'Starting smtp client' "$log"
check "Is Iconic written back" grep -qi '^Is Iconic=NO' "$d/HOLLIBAR.INI"
check "Pos X left alone" bash -c "! grep -qi '^Pos X' '$d/HOLLIBAR.INI'"

# --- The compact panel (the window shown minimised) ------------------------
install compact "Auto Terminate Time=600
Is Iconic=YES
"
start compact net
if wait_for 30 shows "[Esc] Abort"; then ok "compact panel shown"; else bad "compact panel shown"; fi
wait_for 10 shows "secs" || true
panel=$(screen)
check "compact panel is one line" [ "$(grep -c . <<<"$panel")" -eq 1 ]
check "compact line holds title and status" grep -Eq 'Quillon Internet Communications - net: Idle [0-9]+ secs +0cps' <<<"$panel"
# Ctrl-C is Abort too: the session closes the normal way.
tm send-keys -t "$pane" C-c
if wait_for 30 ended; then ok "Ctrl-C ends the compact session"; else bad "Ctrl-C ends the compact session"; fi
check "compact: exit status 3 (aborted by Ctrl-C)" [ "$(cat "$work/compact.rc" 2>/dev/null)" = 3 ]
check "compact: Ctrl-C logged as an abort" grep -q 'Aborted by user' "$work/compact/net/net.log"
check "compact: closed the normal way" grep -qF 'Status: Building scratchpad, 0 bytes' <<<"$(screen)"
check "compact: Is Iconic stays YES" grep -qi '^Is Iconic=YES' "$work/compact/HOLLIBAR.INI"

# --- The sched switch: nothing drawn --------------------------------------
install sched "Auto Terminate Time=0
"
start sched net /sched
if wait_for 30 ended; then ok "sched session ends by itself"; else bad "sched session ends by itself"; fi
check "sched: exit status 0" [ "$(cat "$work/sched.rc" 2>/dev/null)" = 0 ]
sched_out=$(screen)
check "sched: no panel drawn" bash -c "! grep -qF '[Esc] Abort' <<<\"\$1\"" _ "$sched_out"
check "sched: the summary printed once" [ "$(grep -c '^Quillon Internet Communications - net$' <<<"$sched_out")" -eq 1 ]
check "sched: one summary line for POP3" [ "$(grep -c '^ *POP3: .*cps$' <<<"$sched_out")" -eq 1 ]
check "sched: settings not written" bash -c "! grep -qi '^Is Iconic' '$work/sched/HOLLIBAR.INI'"

# --- Output that is no terminal, without sched: nothing drawn, a summary ---
install plain "Auto Terminate Time=0
"
start plain net ">'$work/plain.out'"
if wait_for 30 ended; then ok "plain output: session ends by itself"; else bad "plain output: session ends by itself"; fi
check "plain output: exit status 0" [ "$(cat "$work/plain.rc" 2>/dev/null)" = 0 ]
check "plain output: nothing on the terminal" [ -z "$(screen | tr -d '[:space:]')" ]
out=$(cat "$work/plain.out" 2>/dev/null)
check "plain output: the title first" [ "$(head -1 <<<"$out")" = "Quillon Internet Communications - net" ]
check "plain output: the final status line" grep -qF 'Status: Building scratchpad, 0 bytes' <<<"$out"
for caption in "POP3:" "SMTP Tx:" "SMTP Rx:" "NNTP:"; do
  check "plain output: one line for $caption" [ "$(grep -c -- "^ *$caption .*cps$" <<<"$out")" -eq 1 ]
done
check "plain output: six lines in all" [ "$(wc -l <<<"$out")" -eq 6 ]
check "plain output: no control characters" bash -c "! LC_ALL=C grep -q '[[:cntrl:]]' '$work/plain.out'"

# --- A terminal that cannot be driven: the session runs without a panel ---
install bogus "Auto Terminate Time=0
"
prefix="TERM=no-such-terminal" start bogus net
if wait_for 30 ended; then ok "undrivable terminal: session ends by itself"; else bad "undrivable terminal: session ends by itself"; fi
check "undrivable terminal: exit status 0 ($(head -c 300 "$work/bogus.err" 2>/dev/null))" [ "$(cat "$work/bogus.rc" 2>/dev/null)" = 0 ]
check "undrivable terminal: clients ran" grep -q 'Starting smtp client' "$work/bogus/net/net.log"

exit $failed
