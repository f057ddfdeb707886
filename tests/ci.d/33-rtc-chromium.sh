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

if [ -z "${RTC_INTEROP_IN_NETNS:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "33-rtc-chromium: cannot create a user and network namespace (unshare -rn)" >&2
    exit 1
  fi
  exec unshare -rn env RTC_INTEROP_IN_NETNS=1 bash "$0" "$@"
fi

# Inside the suite's own namespace: only loopback so far.
ip link set lo up || exit 1
# The agent's namespace, held open by a sleeping child for the length of the run.
unshare -n sleep 100000 &
holder=$!
cleanup() { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
trap cleanup EXIT
own=$(readlink /proc/self/ns/net)
for _ in $(seq 100); do
  ns=$(readlink "/proc/$holder/ns/net" 2>/dev/null) || ns=""
  [ -n "$ns" ] && [ "$ns" != "$own" ] && break
  sleep 0.02
done
if [ "$ns" = "$own" ] || [ -z "$ns" ]; then
  echo "33-rtc-chromium: the agent's network namespace did not come up" >&2
  exit 1
fi
in_peer() { nsenter -t "$holder" -n -- "$@"; }
set -e
ip link add gx0 type veth peer name gx1 netns "$holder"
ip addr add 10.99.0.1/24 dev gx0
ip link set gx0 up
in_peer ip link set lo up
in_peer ip addr add 10.99.0.2/24 dev gx1
in_peer ip link set gx1 up
# Chromium gathers only on the interface of its default route (it finds it by routing towards a
# public address), and mDNS goes to 224.0.0.251: both sides route everything over the veth.
ip route add default dev gx0
in_peer ip route add default dev gx1
for _ in $(seq 50); do
  ip -br link show gx0 | grep -qw UP && break
  sleep 0.1
done
set +e

cd "$root"
RTC_INTEROP_PEER_NETNS="$holder" timeout 240 node rtc/tests/interop/chromium_rtc.mjs "$peer"
