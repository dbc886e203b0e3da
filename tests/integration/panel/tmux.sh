# Sourced by the terminal tests: skylark run the way a person would, in its
# own window of a private tmux server, and the checks they share.
#
#   panel_setup BUILD NAME     checks the program ($bin) and tmux (exit 1, or
#                              77 to skip), makes $work (removed on exit) and
#                              a stand-in add-on library $work/addon.so, so
#                              the start-up does not depend on the real one
#   start NAME ARGS...         runs $work/NAME/skylark ARGS in a window of its
#                              own (the words in $prefix go in front, such as
#                              TERM=...); its status lands in $work/NAME.rc
#   screen, shows TEXT, ended  the window's text, a text on it, the run ended
#   wait_for SECS COMMAND...   polls until the command succeeds
#   check WHAT COMMAND..., ok WHAT, bad WHAT   results; $failed is 1 after a bad

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

panel_setup() {
  build=$1
  bin="$build/skylark"
  if [ ! -x "$bin" ]; then
    echo "FAIL no skylark program in $build"
    exit 1
  fi
  if ! command -v tmux >/dev/null; then
    echo "SKIP tmux is not installed"
    exit 77
  fi
  work=$(mktemp -d "/tmp/sk_$2.XXXXXX")
  sock=$work/tmux.sock
  sk_on_exit panel_cleanup "$work"
  failed=0
  cat >"$work/addon.cpp" <<'CPP'
#include <cstdint>
extern "C" int AddToDoList(char*, const char*, const char*, uint32_t) { return 1; }
CPP
  c++ -shared -fPIC -o "$work/addon.so" "$work/addon.cpp" || exit 1
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
}

tm() { tmux -S "$sock" -f /dev/null "$@"; }
# The tmux server and what runs in its windows (each window is a session
# of its own under the server); returns once all of it is gone.
tmux_pid=
panel_cleanup() {
  sk_stop "$tmux_pid" tm kill-server
  tmux_pid=
}
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; failed=1; }
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

screen() { tm capture-pane -p -t "$pane" 2>/dev/null; }
wait_for() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
shows() { screen | grep -qF -- "$1"; }
ended() { [ -s "$work/$name.rc" ]; }
start() {
  name=$1
  pane=main:$1
  shift
  local d=$work/$name
  if ! tm has-session 2>/dev/null; then
    tm new-session -d -s main -x 80 -y 24 -n idle "sleep 600"
    tmux_pid=$(tm display-message -p '#{pid}')
    sk_track "$tmux_pid"
  fi
  tm new-window -d -t main -n "$name" \
    "cd '$d' && ${prefix:-} ./skylark $* 2>'$work/$name.err'; echo \$? >'$work/$name.rc'; sleep 600"
}
