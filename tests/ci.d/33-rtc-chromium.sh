#!/usr/bin/env bash
# Our peer connection against a real browser peer: headless Chromium's audio-only RTCPeerConnection
# with its fake microphone, Chromium offering and then answering. In each run Chromium must receive
# our Opus tone (inbound-rtp packets grow, audio level rises) and we must decode its audio.
#
# As the ICE stage does, the suite runs in a user and network namespace of its own with a second
# network namespace for our peer, joined by a veth pair (10.99.0.1 for Chromium, 10.99.0.2 for
# ours), so it does not lean on the machine's network. Where namespaces cannot be made the suite
# says so and fails: it never passes by skipping.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QUILLAMAR_TEST_BUILD:-$root/build/test}"
peer="$build/rtc/rtc_interop_peer"
if [ ! -x "$peer" ]; then
  echo "33-rtc-chromium: $peer is not built" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "33-rtc-chromium: /usr/bin/chromium is missing" >&2
  exit 1
fi

. "$root/tests/ci.d/lib/netns.sh"
netns_isolate 33-rtc-chromium "$0" "$@"
netns_two_sides side || exit 1

cd "$root"
# Headless Chromium needs no display; with one named (scripts/test.sh starts an Xvfb), the browser
# run after the first one hung inside this suite's namespace.
unset DISPLAY
RTC_INTEROP_PEER_NETNS="$side" timeout 240 node rtc/tests/interop/chromium_rtc.mjs "$peer"
rc=$?
[ $rc -eq 124 ] && echo "33-rtc-chromium: the driver did not end within 240 s" >&2
exit $rc
