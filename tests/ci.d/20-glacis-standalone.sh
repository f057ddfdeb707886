#!/usr/bin/env bash
# glacis builds and tests on its own, as a project of its own would use it: configured from glacis/
# alone (no top-level targets, its own find_package calls), then its ctest. The configuration is the
# test tree's (Debug -O1, AddressSanitizer and UBSan, the same options in the same order), in a
# folder of its own (build/glacis-standalone), so the compiler cache hands it the objects the test
# tree compiled: what is left is configuring, linking and the tests.
# time-limit: 600
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=$root/build/glacis-standalone
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
mkdir -p "$build"

echo "20-glacis-standalone: configuring glacis alone"
cmake -S "$root/glacis" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" -DCMAKE_EXE_LINKER_FLAGS=-no-pie -DGLACIS_SANITIZE=ON \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
echo "20-glacis-standalone: building"
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 80 "$build/build.log" >&2; exit 1; }
# The interop peer is what the browser suite drives; it must come out of the standalone build too.
[ -x "$build/glacis_interop_peer" ] || { echo "20-glacis-standalone: no glacis_interop_peer" >&2; exit 1; }
echo "20-glacis-standalone: ctest"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
