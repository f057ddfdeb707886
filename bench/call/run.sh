#!/usr/bin/env bash
# Prints the call figures (bench/call/call.mjs) of two of our apps in a call beside two Chromium
# pages in a WebRTC audio call, each with its ratio: mouth-to-ear delay (median and p95), set-up
# time, and the CPU of both sides during the call. Everything goes through one private PulseAudio
# daemon and the local service stand-in; about two and a half minutes. Both calls run between
# host addresses of this machine (Chromium gathers none on loopback), so it needs one non-loopback
# interface up; nothing leaves the machine.
# Beside them, mouth to ear of our apps in a LiveKit direct call through the test media server of
# tests/livekit, interleaved with as many native calls (CALL_BENCH_LIVEKIT_RUNS, 2; 0 leaves it out).
# Uses the app build ($QUILLAMAR_APP_BUILD, default build/app; the app is built there unless
# QUILLAMAR_BENCH_NO_BUILD is set) and an Xvfb display started here when DISPLAY is unset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
[ -n "${QUILLAMAR_BENCH_NO_BUILD:-}" ] || cmake --build "$QUILLAMAR_APP_BUILD" -j2 --target quillamar
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
node bench/call/call.mjs "$@"
