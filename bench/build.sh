# Sourced by the benchmark scripts, from the top of the tree:
#
#   bench_skylark BUILD   with BUILD = build/bench (the default of every
#                         script), a Release build of skylark and the add-on
#                         library there; any other folder must hold them
#                         already. Exits with the reason when they are not
#                         there.
bench_skylark() {
  local build=$1
  if [ "$build" = build/bench ]; then
    mkdir -p "$build"
    { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKYLARK_TESTS=OFF &&
      cmake --build "$build" -j2 --target skylark sidecar32; } >"$build/bench-build.log" 2>&1 ||
      { tail -20 "$build/bench-build.log"; exit 1; }
  fi
  [ -x "$build/skylark" ] && [ -e "$build/libsidecar32.so" ] || { echo "no skylark in $build"; exit 1; }
}
