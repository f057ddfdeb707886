#!/usr/bin/env bash
# The Debian package: built from the app tree (build/app, where the app is already built), then
# unpacked and checked, and the installed app started under X (Xvfb started here when there is no
# display); bounded by a time limit.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
rm -f "$QUILLAMAR_APP_BUILD"/quillamar_*.deb
timeout --kill-after=10 900 cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar >/dev/null || exit 1
timeout --kill-after=10 600 cmake --build "$QUILLAMAR_APP_BUILD" --target package >/dev/null || exit 1
timeout --kill-after=10 240 node --test tests/e2e/package.test.mjs
