#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds Release with warnings
# as errors, then runs the fuzz targets briefly.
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
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

# The optimiser sees what the debug build does not: a Release build with
# warnings as errors must stay clean too.
release=${SKYLARK_RELEASE_BUILD:-build/release}
cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=Release -DSKYLARK_WERROR=ON -DSKYLARK_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$release" -j"$(nproc)"

bash scripts/fuzz.sh "${SKYLARK_FUZZ_SECONDS:-15}"
