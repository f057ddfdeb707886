#!/usr/bin/env bash
# offline-guard: off (its own namespaces hold no route beyond this machine; Chromium hung now and then with them nested in the guard's)
# Our ICE agent against a real browser peer: headless Chromium on this machine, with our agent
# controlled and controlling; Chromium's iceConnectionState must reach "connected" with a nominated
# pair, and its ".local" host candidates must be resolved through our mDNS client.
#
# Neither side gathers loopback candidates, so the suite does not lean on the machine's network:
# it runs in a user and network namespace of its own with a second network namespace for our
# agent, the two joined by a veth pair (10.99.0.1 for Chromium, 10.99.0.2 for our agent). It thus
# passes the same way on a machine that has nothing but loopback. Where namespaces cannot be made
# the suite says so and fails: it never passes by skipping.
#
# Then both roles again with the relay-only policy on both sides, through a TURN server (Debian
# coturn's turnserver) that the suite starts on Chromium's side at 10.99.0.1:3478.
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

if ! command -v turnserver >/dev/null; then
  echo "31-glacis-chromium: turnserver is missing (scripts/deps/glacis.apt lists coturn)" >&2
  exit 1
fi

. "$root/tests/ci.d/lib/netns.sh"
. "$root/tests/ci.d/lib/turnserver.sh"
netns_isolate 31-glacis-chromium "$0" "$@"
netns_two_sides side || exit 1
work=$(mktemp -d /tmp/glacis-chromium-turn.XXXXXX)
stop_all() {
  [ -n "$turnserver_pid" ] && kill "$turnserver_pid" 2>/dev/null && wait "$turnserver_pid" 2>/dev/null
  netns_cleanup
  rm -rf "$work"
}
trap stop_all EXIT
turnserver_start "$work" 10.99.0.1 || exit 1

cd "$root"
GLACIS_INTEROP_PEER_NETNS="$side" GLACIS_INTEROP_TURN=10.99.0.1:3478 GLACIS_INTEROP_TURN_PASSWORD="$turnserver_password" \
  timeout 240 node glacis/tests/interop/chromium_interop.mjs "$peer"
rc=$?
[ $rc -eq 124 ] && echo "31-glacis-chromium: the driver did not end within 240 s" >&2
[ $rc -eq 0 ] || tail -n 40 "$work/turn.log" >&2
exit $rc
