#!/usr/bin/env bash
# time-limit: 420
# The benchmarks driven from node that compare the app's figure with a peer's, each in the smallest
# mode it has (a round or two, windows of a second or two), so they keep running as the code under
# them changes: the shell's (start to the page painted and memory beside a bare Qt WebEngine
# window), signaling, page start-up and the chat's (beside Chromium pages); the rtc stack's run in
# 69-bench-rtc. Their figures depend on the machine and are not judged here: each must finish and
# print its comparisons, ours beside the peer's with the ratio. Needs the app build with
# bare_webengine_window, headless Chromium and an X display (Xvfb started here when there is none).
set -uo pipefail  # a pipeline fails when the bench in it does
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
cd "$root"
. "$root/tests/ci.d/lib/bench.sh"
BENCH_RUNS=2 BENCH_MEM_RUNS=2 BENCH_SETTLE_MS=500 BENCH_CALLS=100 bench bench/shell 150 bash bench/shell/run.sh &&
  expect bench/shell 3
bench bench/signaling 90 bash bench/signaling/run.sh 50 2 && expect bench/signaling 2
bench bench/page 90 bash bench/page/run.sh start 1 && expect bench/page 1 '^Quillamar app ' && expect bench/page 1 '^Chromium + stub bridge '
BENCH_PAGE_ROUNDS=1 bench bench/chat 150 bash bench/chat/run.sh dm 20 1 && expect bench/chat 1 '^app / Chromium '
bench bench/chat-paged 90 bash bench/chat/run.sh paged 1 30 && expect bench/chat-paged 2 ' windowed / whole '
exit "$failed"
