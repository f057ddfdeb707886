#!/usr/bin/env bash
# Runs the glacis fuzz targets (STUN decoding with integrity checks, the candidate line parser, the
# TURN client's sorting of what its server sends, the framed TURN-over-TCP stream reader) built
# with clang's libFuzzer, AddressSanitizer and UBSan in the fuzz tree (lib/fuzz-build.sh, build/fuzz),
# each for GLACIS_FUZZ_SECONDS (default 60). Any crash, leak or sanitizer report fails the suite.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
secs=${GLACIS_FUZZ_SECONDS:-60}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzz=${QUILLAMAR_FUZZ_BUILD:-$root/build/fuzz}
bins=(stun_fuzz turn_fuzz turn_tcp_frame_fuzz candidate_line_fuzz)
if [ -z "${QUILLAMAR_CI_PREBUILT:-}" ]; then
  echo "30-glacis-fuzz: building"
  QUILLAMAR_FUZZ_BUILD=$fuzz bash "$root/tests/ci.d/lib/fuzz-build.sh" "${bins[@]}" >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log" >&2; exit 1; }
fi

# Seeds: the RFC 5769 sample request and IPv6 response, and lines of the kinds browsers send.
mkdir -p "$work/stun" "$work/line" "$work/turn" "$work/frame"
python3 - "$work" <<'PY'
import sys, os
w = sys.argv[1]
seeds = {
  "req": "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
         "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
         "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
         "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
         "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
         "80 28 00 04 e5 7a 3b cf",
  "v6": "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c",
}
for name, h in seeds.items():
    h = "".join(h.split())
    open(os.path.join(w, "stun", name), "wb").write(bytes.fromhex(h))
lines = [
  "842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport 46154 generation 0 ufrag EsAw network-cost 999",
  "3320407187 1 udp 2122260223 4b0f1c3e-8d2a-4c5e-9f61-2b7d8e0a1c33.local 58209 typ host generation 0",
  "1052353102 1 tcp 1518280447 192.168.1.4 9 typ host tcptype active generation 0",
  "2 1 UDP 41885439 fd00::5 3478 typ relay raddr 203.0.113.7 rport 53001",
]
for i, l in enumerate(lines):
    open(os.path.join(w, "line", str(i)), "w").write(l)
# TURN: ChannelData on channel 0x4000, a Data indication (XOR-PEER-ADDRESS 192.0.2.1:32853, DATA
# "hi"), and a 401 answer with REALM and NONCE.
turn = {
  "cd": "40 00 00 05 68 65 6c 6c 6f 00 00 00",
  "data": "00 17 00 14 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b"
          "00 12 00 08 00 01 a1 47 e1 12 a6 43 00 13 00 02 68 69 00 00",
  "401": "01 13 00 24 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b"
         "00 09 00 10 00 00 04 01 55 6e 61 75 74 68 6f 72 69 7a 65 64"
         "00 14 00 04 72 65 61 6c 00 15 00 04 6e 6f 6e 63",
}
for name, h in turn.items():
    open(os.path.join(w, "turn", name), "wb").write(bytes.fromhex("".join(h.split())))
# Framed stream: buffer size byte, then two frames, a zero length, a length cut short.
frames = {"two": "10 00 03 61 62 63 00 01 7a", "zero": "10 00 00", "cut": "10 00 09 01 02", "half": "10 00"}
for name, h in frames.items():
    open(os.path.join(w, "frame", name), "wb").write(bytes.fromhex("".join(h.split())))
PY

status=0
for t in stun:stun_fuzz line:candidate_line_fuzz turn:turn_fuzz frame:turn_tcp_frame_fuzz; do
  corpus=${t%%:*}; bin=${t##*:}
  echo "30-glacis-fuzz: $bin for ${secs}s"
  if ! "$fuzz/$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$bin-" "$work/$corpus" > "$work/$bin.log" 2>&1; then
    echo "30-glacis-fuzz: $bin FAILED" >&2
    tail -n 60 "$work/$bin.log" >&2
    for a in "$work/$bin"-*; do [ -f "$a" ] && { echo "input ($a):" >&2; od -A x -t x1z "$a" | head -20 >&2; }; done
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$bin.log" || true
  fi
done
exit $status
