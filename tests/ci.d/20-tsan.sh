#!/usr/bin/env bash
# The core and glacis tests under ThreadSanitizer, in a build folder of their own (build/tsan). Any
# data race, lock-order inversion or misuse of a lock fails the test that shows it (halt_on_error).
# No suppressions: a report in our code is mended, not hidden.
#
# Time bounds, each on its own so a build slowed by other work on a shared machine does not eat the
# tests' time: a cold build takes about 22 CPU minutes, and gets three times that spread over the
# cores (33 min on 2 cores, never less than 20); the tests take about 1.5 CPU minutes and get 8 min
# or 32 CPU minutes over the cores, whichever is longer. Each test is also held to its own CTest
# TIMEOUT (120 s; the slowest takes under 10 s here).
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build="$root/build/tsan"
cores=$(nproc)
build_budget=$((66 * 60 / cores))
((build_budget < 1200)) && build_budget=1200
test_budget=$((32 * 60 / cores))
((test_budget < 480)) && test_budget=480

# Not run here, and why:
#  - PulseEndToEnd.*: needs a sound server (tests/ci.d/40-audio-e2e.sh starts one); skipped without.
outside=('PulseEndToEnd\.')
exclude=$(IFS='|'; echo "^(${outside[*]})")

echo "20-tsan: configure and build ($cores cores, ${build_budget}s for the build, ${test_budget}s for the tests)"
# Line tables only, compressed, as in the main test build: enough for the reports' stacks.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -gz" "-DCMAKE_C_FLAGS_DEBUG=-g1 -gz" \
  -DQUILLAMAR_TSAN=ON -DQUILLAMAR_SANITIZE=OFF -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=ON >/dev/null || exit 1
timeout --kill-after=20 "$build_budget" cmake --build "$build" -j "$cores" --target tests_core glacis_tests
rc=$?
if ((rc == 124 || rc == 137)); then echo "20-tsan: build did not finish within ${build_budget}s" >&2; exit 1; fi
((rc == 0)) || exit 1

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
echo "20-tsan: tests"
timeout --kill-after=20 "$test_budget" ctest --test-dir "$build" -L 'core|glacis' -E "$exclude" \
  --output-on-failure -j "$cores" --timeout 120
rc=$?
if ((rc == 124 || rc == 137)); then echo "20-tsan: tests did not finish within ${test_budget}s" >&2; exit 1; fi
exit $rc
