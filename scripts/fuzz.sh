#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time over its seed corpus. Usage: fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
build=build/fuzz
ls tests/fuzz/*/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CXX=clang++ CC=clang cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSKYLARK_FUZZ=ON -DSKYLARK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
for src in tests/fuzz/*/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=${src%.cpp}.corpus
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${secs}s"
  (cd "$work" && "$OLDPWD/$build/tests/fuzz/fuzz_$name" -max_total_time="$secs" -print_final_stats=0 "$work" >"$work.log" 2>&1) || {
    tail -n 40 "$work.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done
