#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time over its seed corpus, and says how many runs each reached.
# Usage: fuzz.sh [seconds per target] [target name...]   (default: every
# target in tests/fuzz/*/; JOBS sets the build's parallelism, FUZZ_JOBS how
# many targets run at once)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
[ $# -gt 0 ] && shift
build=build/fuzz
ls tests/fuzz/*/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
srcs=()
for src in tests/fuzz/*/*.cpp; do
  name=$(basename "$src" .cpp)
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qxF "$name"; then srcs+=("$src"); fi
done
[ ${#srcs[@]} -gt 0 ] || { echo "no fuzz target named $*"; exit 1; }
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$(pwd)
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CXX=clang++ CC=clang cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSKYLARK_FUZZ=ON -DSKYLARK_TESTS=OFF "${launcher[@]}" >/dev/null
targets=()
for src in "${srcs[@]}"; do targets+=(--target "fuzz_$(basename "$src" .cpp)"); done
cmake --build "$build" -j"${JOBS:-$(nproc)}" "${targets[@]}"
# fuzz_one SRC: one target for the given time over a copy of its corpus.
fuzz_one() {
  local src=$1 name corpus work
  name=$(basename "$src" .cpp)
  corpus=${src%.cpp}.corpus
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  (cd "$work" && "$top/$build/tests/fuzz/fuzz_$name" -max_total_time="$secs" -print_final_stats=0 "$work" >"$work.log" 2>&1) || {
    tail -n 40 "$work.log"; echo "fuzz target $name failed"; : >"$failed/$name"; rm -rf "$work" "$work.log"; return 1; }
  grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work.log" | sed "s/^/fuzz: $name: /" || true
  rm -rf "$work" "$work.log"
}

# Each target is one process on one core: as many run side by side as
# there are cores (FUZZ_JOBS sets it).
top=$(pwd)
par=${FUZZ_JOBS:-$(nproc)}
# A target that failed leaves its name in $failed.
failed=$(mktemp -d)
for src in "${srcs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do wait -n || true; done
  fuzz_one "$src" &
done
wait
if [ -n "$(ls "$failed")" ]; then
  echo "fuzzing failed: $(ls "$failed" | tr '\n' ' ')"
  rm -rf "$failed"
  exit 1
fi
rm -rf "$failed"
