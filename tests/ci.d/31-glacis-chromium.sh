#!/usr/bin/env bash
# Our ICE agent against a real browser peer: headless Chromium on this machine, with our agent
# controlled and controlling; Chromium's iceConnectionState must reach "connected" with a nominated
# pair, and its ".local" host candidates must be resolved through our mDNS client.
#
# Neither side gathers loopback candidates, so the suite does not lean on the machine's network:
# it runs in a user and network namespace of its own with a second network namespace for our
# agent, the two joined by a veth pair (10.99.0.1 for Chromium, 10.99.0.2 for our agent). It thus
# passes the same way on a machine that has nothing but loopback. Where namespaces cannot be made
# the suite says so and fails: it never passes by skipping.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QUILLAMAR_TEST_BUILD:-$root/build/test}"
peer="$build/glacis/glacis_interop_peer"
if [ ! -x "$peer" ]; then
  echo "31-glacis-chromium: $peer is not built" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "31-glacis-chromium: /usr/bin/chromium is missing" >&2
  exit 1
fi

. "$root/tests/ci.d/lib/netns.sh"
netns_isolate 31-glacis-chromium "$0" "$@"
netns_two_sides side || exit 1

cd "$root"
GLACIS_INTEROP_PEER_NETNS="$side" timeout 240 node glacis/tests/interop/chromium_interop.mjs "$peer"
