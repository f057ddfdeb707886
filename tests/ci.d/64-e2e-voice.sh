#!/usr/bin/env bash
# A server's voice channel with three app instances, each with its own microphone and speakers on
# one private sound server: everyone hears the other two and not themselves, the members in every
# view, mute, and a member leaving. Alone on its display (Xvfb started here when there is none).
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
mkdir -p "$QUILLAMAR_APP_BUILD/e2e-shots"
status=0
timeout --kill-after=10 360 node --test tests/e2e/voice.test.mjs || status=1
exit "$status"
