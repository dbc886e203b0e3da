# Sourced by the dial-up integration scripts: scratch installations of the
# built skylark with a tiny add-on library, a session with nothing to do but
# bring the line up, and the checks' bookkeeping. Needs $build and $work.

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

ok() { echo "ok   $1"; }
bad() {
  echo "FAIL $1"
  failed=1
}
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
failed=0

if [ ! -x "$build/skylark" ]; then
  echo "FAIL no skylark program in $build"
  exit 1
fi
cat >"$work/addon.cpp" <<'CPP'
#include <cstdint>
extern "C" int AddToDoList(char*, const char*, const char*, uint32_t) { return 1; }
CPP
c++ -shared -fPIC -o "$work/addon.so" "$work/addon.cpp" || exit 1

# make_install DIR SETTINGS: the program, the add-on library and a settings
# file whose service section holds the dial-up SETTINGS (lines).
make_install() {
  local dir=$1
  mkdir -p "$dir/net"
  cp "$build/skylark" "$dir/skylark"
  cp "$work/addon.so" "$dir/libsidecar32.so"
  {
    printf '[Main]\nMessage Path=%s/\n[service net]\n' "$dir"
    printf '%s\n' "$2"
    printf 'Ras Dial=YES\nSmtp Rx Enabled=NO\nPop3 Enabled=NO\nNntp Enabled=NO\n'
  } >"$dir/HOLLIBAR.INI"
}

# run DIR ARGS...: runs the installed program in DIR without a terminal and
# waits for it (at most a minute); the event log is then $DIR/net/net.log.
run() {
  local dir=$1
  shift
  (cd "$dir" && timeout 60 ./skylark net /sched "$@" >"$dir/out" 2>"$dir/err" </dev/null)
  rc=$?
}

# start DIR ARGS...: the same in the background; its pid in $pid.
start() {
  local dir=$1
  shift
  (cd "$dir" && exec timeout 60 ./skylark net /sched "$@" >"$dir/out" 2>"$dir/err" </dev/null) &
  pid=$!
  sk_track "$pid"
}

# count FILE TEXT: lines of FILE holding TEXT.
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
logged() { grep -qF -- "$2" "$1/net/net.log"; }
not_logged() { ! grep -qF -- "$2" "$1/net/net.log"; }
