#!/usr/bin/env bash
# time-limit: 180
# offline-guard: off (the bench runs in a user and network namespace of its own with no route beyond this machine; Chromium hung now and then with it nested in the guard's)
# The rtc benchmark in its smallest mode (two rounds, windows of a second), so it keeps running as
# the stack changes: offer to first decrypted packet and the CPU of one Opus stream both ways beside
# two Chromium peers, per-packet cost beside bare libsrtp. Its figures depend on the machine and are
# not judged here: it must finish and print its comparisons, ours beside the peer's with the ratio.
# Needs the app build with rtc_bench and headless Chromium.
set -uo pipefail  # a pipeline fails when the bench in it does
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cd "$root"
. "$root/tests/ci.d/lib/bench.sh"
QUILLAMAR_BENCH_BUILD="$QUILLAMAR_APP_BUILD" RTC_BENCH_ROUNDS=2 RTC_BENCH_CPU_ROUNDS=2 RTC_BENCH_CPU_SECONDS=1 RTC_BENCH_PACKETS=2000 \
  bench bench/rtc 120 bash bench/rtc/run.sh && expect bench/rtc 2
exit "$failed"
