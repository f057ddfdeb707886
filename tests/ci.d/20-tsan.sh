#!/usr/bin/env bash
# The core and glacis tests under ThreadSanitizer, in a build folder of their own (build/tsan). Any
# data race, lock-order inversion or misuse of a lock fails the test that shows it (halt_on_error).
# No suppressions: a report in our code is mended, not hidden.
#
# Time bound: a cold build takes about 22 CPU minutes and the tests about 1.5; the stage gets twice
# that spread over the cores (24 min on 2 cores, never less than 8), build and tests together.
# Each test is also held to its own CTest TIMEOUT (120 s; the slowest takes under 10 s here).
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build="$root/build/tsan"
cores=$(nproc)
budget=$((48 * 60 / cores))
((budget < 480)) && budget=480
end=$((SECONDS + budget))
left() { local s=$((end - SECONDS)); ((s > 0)) && echo "$s" || echo 1; }

# Not run here, and why:
#  - PulseEndToEnd.*: needs a sound server (tests/ci.d/40-audio-e2e.sh starts one); skipped without.
outside=('PulseEndToEnd\.')
exclude=$(IFS='|'; echo "^(${outside[*]})")

echo "20-tsan: configure and build ($cores cores, ${budget}s for the stage)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
  -DQUILLAMAR_TSAN=ON -DQUILLAMAR_SANITIZE=OFF -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=ON >/dev/null || exit 1
timeout --kill-after=20 "$(left)" cmake --build "$build" -j "$cores" --target tests_core glacis_tests
rc=$?
if ((rc == 124 || rc == 137)); then echo "20-tsan: build did not finish within ${budget}s" >&2; exit 1; fi
((rc == 0)) || exit 1

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
echo "20-tsan: tests"
timeout --kill-after=20 "$(left)" ctest --test-dir "$build" -L 'core|glacis' -E "$exclude" \
  --output-on-failure -j "$cores" --timeout 120
rc=$?
if ((rc == 124 || rc == 137)); then echo "20-tsan: tests did not finish within ${budget}s" >&2; exit 1; fi
exit $rc
