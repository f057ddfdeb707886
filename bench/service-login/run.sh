#!/usr/bin/env bash
# Prints /api/me latency of the local service idle and under a flood of sign-ins beside a plain
# Node http server doing the same work (see login.mjs). Arguments go to login.mjs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
node bench/service-login/login.mjs "$@"
