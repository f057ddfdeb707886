#!/usr/bin/env bash
# time-limit: 600
# Two app instances and the local service in a network namespace of their own, the offline guard's
# (tests/ci.d/lib/offline.sh: loopback and one link with an address, on which the apps gather their
# host candidates; whatever goes beyond this machine fails the stage), where the test drives
# nftables rules that cut the network under a running call and a voice channel: UDP dropped for a
# short gap and until both sides show the connection being restored, then let through again; the
# service and UDP black-holed while an app is told to quit. Each app has its own microphone and
# speakers on a private sound server. Xvfb is started here when there is no display.
# Where the namespace cannot be made the stage says so and fails: it never passes by skipping.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
for tool in nft pulseaudio unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "65-e2e-call-drop: $tool is missing (scripts/deps/*.apt list nftables and pulseaudio)" >&2; exit 1
  fi
done
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
mkdir -p "$QUILLAMAR_APP_BUILD/e2e-shots"
# The test's rules go into the namespace it runs in, never into the machine's.
export QUILLAMAR_NFT_NAMESPACE=65-e2e-call-drop
run=(timeout --kill-after=10 540 node --test tests/e2e/call-drop.test.mjs)
# Under the guard already (QUILLAMAR_CI_OFFLINE_ALL=1): its namespace is the one to cut.
if [ "${QUILLAMAR_OFFLINE_INSIDE:-}" = 1 ]; then "${run[@]}"; else bash "$root/tests/ci.d/lib/offline.sh" "${run[@]}"; fi
