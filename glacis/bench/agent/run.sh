#!/usr/bin/env bash
# Connect time over loopback host candidates: two of our agents, then two Chromium peers in one
# page, and the ratio of the medians (ours / Chromium's). glacis is built on its own, optimised.
#   glacis/bench/agent/run.sh [build dir] [runs]
set -euo pipefail
glacis=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$glacis/build/bench}"
runs="${2:-10}"
if [ ! -x "$build/glacis_connect_bench" ] || [ ! -x "$build/glacis_interop_peer" ]; then
  cmake -S "$glacis" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target glacis_connect_bench glacis_interop_peer -j4 >/dev/null
fi
ours=$("$build/glacis_connect_bench" "$runs")
theirs=$(node "$glacis/tests/interop/chromium_interop.mjs" "$build/glacis_interop_peer" --bench "$runs" | grep chromium_pair_median_ms)
echo "$ours"
echo "$theirs"
node -e '
const a = JSON.parse(process.argv[1]).glacis_pair_median_ms, b = JSON.parse(process.argv[2]).chromium_pair_median_ms;
console.log(`connect median: glacis ${a.toFixed(2)} ms, chromium ${b.toFixed(2)} ms, ratio glacis/chromium ${(a / b).toFixed(3)}`);
' "$ours" "$theirs"
