#!/usr/bin/env bash
# The attachment encoder's progress box in a terminal, inside a private tmux
# server: a script that attaches a large file shows the box over the panel
# (its title, the file, the bar's frame) while it encodes, and the box is
# gone when it is done; with the sched switch no box is drawn at all, only
# the summary is printed at the end.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/panel/tmux.sh"
panel_setup "$1" encpanel

# A file large enough to take a few seconds, and a port nothing listens on:
# the sections are queued and their sending fails, which is not this test's.
head -c $((48 * 1024 * 1024)) /dev/urandom >"$work/big file.bin"
port=$(sk_free_port)

install() {
  local d=$work/$1
  mkdir -p "$d/net" "$d/spool"
  cp "$bin" "$d/skylark"
  cp "$work/addon.so" "$d/libsidecar32.so"
  printf '[Main]\nMessage Path=%s/\nStop Import=YES\n[service net]\nAuto Terminate Time=0\nSmtp Rx Enabled=NO\nPop3 Enabled=NO\nNntp Enabled=NO\nSpool Path=%s/spool/\nSmtp Send Route=GATEWAY\nSmtp Mail Gateway=127.0.0.1\nSmtp Client Socket=%s\nMax Mime Size=4000\n' \
    "$d" "$d" "$port" >"$d/HOLLIBAR.INI"
  printf 'Sub Script()\r\nAttachFile "t1","%s","a@x.test","me@lab.test","MIME"\r\nEnd Sub\r\n' "$work/big file.bin" >"$d/net/REPLY.EBS"
}

install full
start full net
check "the box shows its title" wait_for 60 shows "MIME Encoding Attachment"
box=$(screen)
check "the box shows the file" grep -qF "big file.bin" <<<"$box"
# The bar is 54 cells inside its brackets in an 80-column terminal; the
# part done is drawn in reverse video.
check "the box has the bar's frame" grep -Eq '\[ {54}\]' <<<"$box"
bar_filled() { tm capture-pane -e -p -t "$pane" 2>/dev/null | grep -F 'Encoding Attachment' -A4 | grep -q $'\e\\[7m'; }
check "the bar fills" wait_for 60 bar_filled
check "the panel is under the box" grep -qF "[Esc] Abort" <<<"$box"
if wait_for 300 ended; then ok "the session ends"; else bad "the session ends"; fi
check "the box is gone afterwards" bash -c "! tmux -S '$sock' capture-pane -p -t '$pane' | grep -q 'Encoding Attachment'"
# 883011 full lines at 52512 a section (4000 KB): 17 sections, kept since
# none could be sent.
check "the sections were written ($(ls "$work/full/spool" | wc -l))" [ "$(ls "$work/full/spool" | grep -c '^bin[0-9]*\.dat$')" -eq 17 ]

install sched
start sched net /sched
if wait_for 300 ended; then ok "sched: the session ends"; else bad "sched: the session ends"; fi
sched_out=$(screen)
check "sched: no box or panel drawn" bash -c "! grep -qE 'Encoding Attachment|\[Esc\] Abort' <<<\"\$1\"" _ "$sched_out"
check "sched: only the summary printed" [ "$(head -1 <<<"$sched_out")" = "Quillon Internet Communications - net" ]
check "sched: the sections were written" [ "$(ls "$work/sched/spool" | grep -c '^bin[0-9]*\.dat$')" -eq 17 ]

exit $failed
