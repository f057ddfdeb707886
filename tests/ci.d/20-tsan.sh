#!/usr/bin/env bash
# The core's, glacis's and rtc's tests under ThreadSanitizer, in a build folder of their own
# (build/tsan, built by lib/tsan-build.sh; scripts/test.sh builds it before the stages). Any data
# race, lock-order inversion or misuse of a lock fails the test that shows it (halt_on_error).
# No suppressions: a report in our code is mended, not hidden.
#
# Time bounds, each on its own so a build slowed by other work on a shared machine does not eat the
# tests' time: a cold build (when the stage runs alone) takes about 25 CPU minutes, and gets three
# times that spread over the cores (38 min on 2 cores, never less than 20); the tests take about 2
# CPU minutes and get 8 min or 40 CPU minutes over the cores, whichever is longer. Each test is also
# held to its own CTest TIMEOUT (120 s; the slowest takes under 10 s here).
# time-limit: 1200
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_TSAN_BUILD=${QUILLAMAR_TSAN_BUILD:-$root/build/tsan}
build=$QUILLAMAR_TSAN_BUILD
cores=$(nproc)
build_budget=$((75 * 60 / cores))
((build_budget < 1200)) && build_budget=1200
test_budget=$((40 * 60 / cores))
((test_budget < 480)) && test_budget=480

# Not run here, and why:
#  - PulseEndToEnd.*: needs a sound server (tests/ci.d/40-audio-e2e.sh starts one); skipped without.
outside=('PulseEndToEnd\.')
exclude=$(IFS='|'; echo "^(${outside[*]})")

if [ -z "${QUILLAMAR_CI_PREBUILT:-}" ]; then
  echo "20-tsan: configure and build ($cores cores, ${build_budget}s for the build)"
  timeout --kill-after=20 "$build_budget" bash "$root/tests/ci.d/lib/tsan-build.sh"
  rc=$?
  if ((rc == 124 || rc == 137)); then echo "20-tsan: build did not finish within ${build_budget}s" >&2; exit 1; fi
  ((rc == 0)) || exit 1
fi

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
echo "20-tsan: tests (${test_budget}s)"
timeout --kill-after=20 "$test_budget" ctest --test-dir "$build" -L 'core|glacis|rtc' -E "$exclude" \
  --output-on-failure -j "$cores" --timeout 120
rc=$?
if ((rc == 124 || rc == 137)); then echo "20-tsan: tests did not finish within ${test_budget}s" >&2; exit 1; fi
exit $rc
