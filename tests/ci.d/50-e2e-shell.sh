#!/usr/bin/env bash
# End-to-end test of the desktop shell on the real app under X (Xvfb started here when there is
# no display). Needs the app build ($QUILLAMAR_APP_BUILD/shell/quillamar).
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 130 160); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi
cd "$root"
timeout 300 node --test --test-concurrency=1 tests/e2e/*.test.mjs
