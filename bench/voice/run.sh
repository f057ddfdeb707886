#!/usr/bin/env bash
# Voice channel benchmark: N app instances in a server's voice channel beside N Chromium instances
# in a full-mesh WebRTC audio room, on one private sound server; join-to-hearing, mouth-to-ear and
# CPU per member, ours beside theirs as ratios. Not part of CI (minutes of a loaded machine).
#   bash bench/voice/run.sh [members]     (default 8; needs QUILLAMAR_APP_BUILD, the app build)
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
timeout --kill-after=10 900 node bench/voice/voice-bench.mjs "${1:-${VOICE_BENCH_MEMBERS:-8}}"
