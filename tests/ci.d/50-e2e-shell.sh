#!/usr/bin/env bash
# End-to-end test of the desktop shell on the real app under X (Xvfb started here when there is
# no display). Needs the app build ($QUILLAMAR_APP_BUILD/shell/quillamar).
set -uo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
cd "$root"
# One at a time: the suites count the display's windows and press keys on it.
timeout 300 node --test tests/e2e/shell.test.mjs || exit 1
timeout 300 node --test tests/e2e/boundary.test.mjs || exit 1
timeout 300 node --test tests/e2e/net-plugins.test.mjs
