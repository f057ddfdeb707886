#!/usr/bin/env bash
# Connect time over loopback host candidates: two of our agents, then two Chromium peers in one
# page, and the ratio of the medians (ours / Chromium's). Usage: bench/glacis-agent/run.sh [build dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build/bench}"
runs="${2:-10}"
if [ ! -x "$build/glacis/glacis_connect_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAMAR_BUILD_SHELL=OFF >/dev/null
  cmake --build "$build" --target glacis_connect_bench glacis_interop_peer -j4 >/dev/null
fi
ours=$("$build/glacis/glacis_connect_bench" "$runs")
theirs=$(cd "$root" && node tests/glacis/chromium_interop.mjs "$build/glacis/glacis_interop_peer" --bench "$runs" | grep chromium_pair_median_ms)
echo "$ours"
echo "$theirs"
node -e '
const a = JSON.parse(process.argv[1]).glacis_pair_median_ms, b = JSON.parse(process.argv[2]).chromium_pair_median_ms;
console.log(`connect median: glacis ${a.toFixed(2)} ms, chromium ${b.toFixed(2)} ms, ratio glacis/chromium ${(a / b).toFixed(3)}`);
' "$ours" "$theirs"
