#!/usr/bin/env bash
# Prints /api/me latency of the local service idle and under a flood of sign-ins (see login.mjs).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
node bench/service-login/login.mjs "$@"
