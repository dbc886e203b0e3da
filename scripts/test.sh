#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the unit tests, the
# integration scripts against real servers, and each fuzz target's seed
# corpus replayed. It fails when a test left a process running (see
# scripts/reaper.py). CI (.ci/run) adds the Release build with warnings as
# errors and timed fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh

# The compiler cache makes a rebuild of an unchanged file cheap, whichever
# folder the tree was cloned into.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$top
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build=${SKYLARK_TEST_BUILD:-build/asan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSKYLARK_SANITIZE=ON -DSKYLARK_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most integration scripts spend their time waiting on servers and
# sessions, and every port is picked free at run time: more tests than
# cores run at once.
jobs=${SKYLARK_TEST_JOBS:-$(($(nproc) * 2))}
cd "$build"
python3 "$top/scripts/reaper.py" ctest --output-on-failure -j"$jobs"
