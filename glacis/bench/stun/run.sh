#!/usr/bin/env bash
# Builds the STUN benchmark optimised (no sanitizers) from the glacis sources it needs and prints
# ns per message for decoding and for decoding plus the integrity and fingerprint checks.
#   glacis/bench/stun/run.sh [messages]
set -euo pipefail
glacis=$(cd "$(dirname "$0")/../.." && pwd)
src="$glacis/src"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++23 -O2 -DNDEBUG -I"$glacis/include" -I"$src" "$glacis/bench/stun/stun_bench.cpp" "$src/stun/message.cpp" \
  "$src/rand/rand.cpp" -lcrypto -o "$out/stun_bench"
"$out/stun_bench" "${1:-1000000}"
