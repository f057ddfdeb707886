#!/usr/bin/env bash
# Relay-only voice calls between two app instances through coturn's turnserver on the loopback
# address, with credentials that the local service mints; the second call through a proxy that
# drops a tenth of the datagrams each way. Each app has its own microphone and speakers on a
# private sound server. Xvfb is started here when there is no display; turnserver and pulseaudio
# are required: a missing one fails the stage.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
for tool in turnserver pulseaudio; do
  if ! command -v "$tool" >/dev/null; then
    echo "62-e2e-call-net: $tool is missing (scripts/deps/*.apt list coturn and pulseaudio)" >&2; exit 1
  fi
done
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
timeout --kill-after=10 480 node --test tests/e2e/call-net.test.mjs
