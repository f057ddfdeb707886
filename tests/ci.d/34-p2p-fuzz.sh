#!/usr/bin/env bash
# Runs the signaling message reader's fuzz target (one incoming frame through the reader and the
# router), built with clang's libFuzzer, AddressSanitizer and UBSan in the fuzz tree
# (lib/fuzz-build.sh, build/fuzz), for P2P_FUZZ_SECONDS:
# 60 s on a machine of 8 cores or more, proportionally less on fewer (at least 15 s). Any crash,
# leak or sanitizer report fails the stage.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cores=$(nproc 2>/dev/null || echo 8)
default_secs=$(( cores >= 8 ? 60 : (60 * cores + 7) / 8 ))
(( default_secs < 15 )) && default_secs=15
secs=${P2P_FUZZ_SECONDS:-$default_secs}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzz=${QUILLAMAR_FUZZ_BUILD:-$root/build/fuzz}
if [ -z "${QUILLAMAR_CI_PREBUILT:-}" ]; then
  echo "34-p2p-fuzz: building"
  QUILLAMAR_FUZZ_BUILD=$fuzz bash "$root/tests/ci.d/lib/fuzz-build.sh" messages_fuzz >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log" >&2; exit 1; }
fi

# Seeds: one message of each kind the router knows, in the forms peers and the service send.
mkdir -p "$work/corpus"
i=0
while IFS= read -r line; do
  [ -n "$line" ] && printf '%s' "$line" > "$work/corpus/seed$((i++))"
done <<'SEEDS'
{"type":"call-invite","fromId":"u7","video":true,"roomId":"r1","livekitDm":true}
{"type":"call-accept","fromUserId":42}
{"type":"webrtc-answer","fromId":"u7","answer":{"type":"answer","sdp":"v=0\r\n"}}
{"type":"webrtc-ice-candidate","fromId":"u7","candidate":{"candidate":"candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}}
{"type":"p2p-ice-candidate","candidate":{"candidate":"","sdp_mid":"a","sdp_mline_index":70000}}
{"type":"file-offer","fromId":"u1","offer":{"type":"offer","sdp":"v=0"},"fileName":"a.bin","fileSize":18446744073709551615,"offerId":"f1"}
{"type":"file-accept","offerId":"f1","answer":{"sdp":"v=0"}}
{"type":"voice-room-updated","roomId":"r","members":["1"],"invitees":[],"hostId":"1"}
{"type":"voice-room-found","roomId":null,"hostId":"1"}
{"type":"server-voice-presence","serverId":"s","channels":{"c":[{"id":"1","nickname":"N"}]}}
{"type":"dm-video-ice-candidate","fromId":1.5e300,"candidate":{"candidate":""}}
SEEDS

echo "34-p2p-fuzz: messages_fuzz for ${secs}s"
status=0
"$fuzz/messages_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/messages_fuzz-" "$work/corpus" > "$work/log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  echo "34-p2p-fuzz: messages_fuzz FAILED" >&2
  tail -n 60 "$work/log" >&2
  for a in "$work"/messages_fuzz-*; do [ -f "$a" ] && { echo "input ($a):" >&2; od -A x -t x1z "$a" | head -20 >&2; }; done
  exit 1
fi
echo "34-p2p-fuzz: messages_fuzz $(grep -E '^stat::number_of_executed_units' "$work/log" || true)"
