#!/usr/bin/env bash
# time-limit: 300
# The benchmarks driven from node that compare the app's figure with a peer's, each in the smallest
# mode it has (a round or two, windows of a second or two), so they keep running as the code under
# them changes: the shell's (start to the page painted and memory beside a bare Qt WebEngine window)
# and the rtc stack's (set-up and Opus CPU beside two Chromium peers, per-packet cost beside bare
# libsrtp). Their figures depend on the machine and are not judged here: each must finish and print
# its comparisons, ours beside the peer's with the ratio. Needs the app build with rtc_bench and
# bare_webengine_window, headless Chromium and an X display (Xvfb started here when there is none).
set -uo pipefail  # a pipeline fails when the bench in it does
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
cd "$root"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
# expect NAME COUNT: the run printed at least COUNT comparisons.
expect() {
  local n
  n=$(grep -c '^  ratio ours / peer [0-9]' "$out")
  if [ "$n" -lt "$2" ]; then
    echo "$1: $n comparisons printed, expected $2" >&2
    failed=1
  fi
}
echo "== bench/shell"
if BENCH_RUNS=2 BENCH_MEM_RUNS=2 BENCH_SETTLE_MS=500 BENCH_CALLS=100 timeout --kill-after=10 150 bash bench/shell/run.sh 2>&1 | tee "$out"; then
  expect bench/shell 3
else
  echo "bench/shell failed" >&2
  failed=1
fi
echo "== bench/rtc"
if QUILLAMAR_BENCH_BUILD="$QUILLAMAR_APP_BUILD" RTC_BENCH_ROUNDS=2 RTC_BENCH_CPU_ROUNDS=2 RTC_BENCH_CPU_SECONDS=1 RTC_BENCH_PACKETS=2000 \
  timeout --kill-after=10 120 bash bench/rtc/run.sh 2>&1 | tee "$out" | grep -v '^\[20'; then
  expect bench/rtc 2
else
  echo "bench/rtc failed" >&2
  failed=1
fi
exit "$failed"
