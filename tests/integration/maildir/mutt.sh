# Sourced by the Maildir tests: mutt reads a folder as a person would (on a
# terminal made by script), and pipes every message it finds, each followed
# by a line holding \x01, into a file that same.py compares.
#
#   mutt_read FOLDER OUT SCRATCH   (SCRATCH: a folder for mutt's home and rc)
mutt_read() {
  local box=$1 out=$2 scratch=$3
  cat >"$scratch/muttrc" <<RC
set pipe_split=yes
set wait_key=no
set pipe_decode=no
set mark_old=no
set pipe_sep="\001\n"
push "<tag-pattern>~A<enter><tag-prefix><pipe-message>cat >>$out<enter><quit>"
RC
  : >"$out"
  HOME=$scratch TERM=xterm timeout 60 script -qec "mutt -n -F $scratch/muttrc -f $box" /dev/null >/dev/null 2>&1
}
