#!/usr/bin/env bash
# The ThreadSanitizer tree (build/tsan, or $QUILLAMAR_TSAN_BUILD): the core's, glacis's and rtc's
# tests. Built once by scripts/test.sh before the stages, or by tests/ci.d/20-tsan.sh when that runs
# alone. Line tables only, compressed, as in the main test build: enough for the reports' stacks.
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../../.." && pwd)}
build=${QUILLAMAR_TSAN_BUILD:-$root/build/tsan}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz" \
  -DQUILLAMAR_TSAN=ON -DQUILLAMAR_SANITIZE=OFF -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=ON >/dev/null || exit 1
cmake --build "$build" -j "${jobs:-$(nproc)}" --target tests_core glacis_tests rtc_tests
