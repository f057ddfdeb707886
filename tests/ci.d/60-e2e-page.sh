#!/usr/bin/env bash
# The page end to end against the local service in test mode: in headless Chromium with a stub
# bridge, and in the real app (the build's shell/quillamar) under X (Xvfb started here when there is no display).
# Every service runs on loopback on ports the system picks; bounded by a time limit.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
mkdir -p "$QUILLAMAR_APP_BUILD/screenshots"
status=0
# One app suite at a time: page.test.mjs counts the windows on the display.
timeout --kill-after=10 400 node --test --test-concurrency=1 tests/e2e/page.test.mjs tests/e2e/settings.test.mjs tests/e2e/voice-settings.test.mjs || status=1
# Every theme value from the computed styles, in Chromium and in the app.
timeout --kill-after=10 200 node --test --test-concurrency=1 tests/e2e/theme.test.mjs || status=1
# Two app instances chatting through the local service, alone on the display.
timeout --kill-after=10 360 node --test tests/e2e/chat.test.mjs || status=1
# Two app instances started as the run command starts them, sharing the service the first one
# started: the first closes, the second keeps chatting, the service stops after the last one.
timeout --kill-after=10 240 node --test tests/e2e/shared-service.test.mjs || status=1
# Two app instances signed in: their signaling connections, registrations and one peer message.
timeout --kill-after=10 240 node --test tests/e2e/signaling.test.mjs || status=1
# Two app instances in a server's channels, alone on the display; an image is dropped on one of
# them by the drag source, another program.
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar_drag_source >/dev/null || status=1
timeout --kill-after=10 400 node --test tests/e2e/servers.test.mjs || status=1
# A voice call between two app instances, each with its own microphone and speakers on a private
# sound server: the tones both ways, mute, hang-up and the devices released.
timeout --kill-after=10 240 node --test tests/e2e/call.test.mjs || status=1
# How calls end: the hot key during a held set-up, a killed peer, a second launch, quits (SIGTERM,
# SIGINT) with and without a network.
timeout --kill-after=10 450 node --test tests/e2e/call-end.test.mjs || status=1
# A long chat opening in headless Chromium: its view stays put while the older rows go in.
timeout --kill-after=10 240 node --test tests/e2e/long-chat.test.mjs || status=1
# The voice channel view in headless Chromium: join, members, mute from the user bar.
timeout --kill-after=10 120 node --test tests/e2e/voice-page.test.mjs || status=1
exit "$status"
