#!/usr/bin/env bash
# Prints the local service's cost per message at 1k, 10k, 100k and 1M stored messages beside the
# JSON-file store it replaced (see scale.mjs); --messages N stops at N.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
exec node bench/service-scale/scale.mjs "$@"
