#!/usr/bin/env bash
# Builds the rtc fuzz targets (the SDP reader, then what the other layers add) with clang's
# libFuzzer, AddressSanitizer and UBSan, straight from the sources they need, and runs each for
# RTC_FUZZ_SECONDS (default 60). Any crash, leak or sanitizer report fails the suite.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
secs=${RTC_FUZZ_SECONDS:-60}
src="$root/rtc/src"

# libstdc++ 12's <expected> needs __cpp_concepts 202002, which clang 16 supports but does not report.
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "32-rtc-fuzz: clang++-16 not found (run scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/rtc/include" -I"$src" -I"$root/glacis/include")

echo "32-rtc-fuzz: building"
"$cxx" "${flags[@]}" "$src/sdp/sdp_fuzz.cpp" "$src/sdp/sdp.cpp" -o "$work/sdp_fuzz"

# Seeds: audio offers in the shapes the browsers send, and our own offer.
mkdir -p "$work/sdp"
python3 - "$work/sdp" <<'PY'
import sys, os
w = sys.argv[1]
chromium = """v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0
a=extmap-allow-mixed
a=msid-semantic: WMS s
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0
a=ice-ufrag:EsAw
a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y
a=ice-options:trickle
a=fingerprint:sha-256 0F:74:31:25:CB:A2:13:EC:28:6F:6D:2C:61:FF:5D:C2:BC:B9:DB:3D:98:14:8D:1A:BB:EA:33:0C:A4:60:A8:8E
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=sendrecv
a=msid:s t
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
a=ssrc:3735928559 cname:Zr7qQ3x9kLmN2pVw
a=ssrc:3735928559 msid:s t
"""
firefox = """v=0
o=mozilla...THIS_IS_SDPARTA-99.0 5913702536826343029 0 IN IP4 0.0.0.0
s=-
t=0 0
a=fingerprint:sha-256 7A:1F:9C:40:6B:52:0E:AA:31:CD:88:19:74:E2:05:6F:BB:4D:90:13:C8:27:FE:61:3A:5B:DE:02:91:47:8C:E6
a=group:BUNDLE 0 1
a=ice-options:trickle
a=msid-semantic:WMS *
m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101
c=IN IP4 0.0.0.0
a=sendrecv
a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1
a=fmtp:101 0-15
a=ice-pwd:3c1b2f8e9d0a7c6b5e4f3a2b1c0d9e8f
a=ice-ufrag:6a8c1f2e
a=mid:0
a=rtcp-mux
a=rtpmap:109 opus/48000/2
a=rtpmap:101 telephone-event/8000
a=setup:actpass
a=candidate:0 1 UDP 2122252543 192.0.2.20 51234 typ host
a=end-of-candidates
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=mid:1
a=sctp-port:5000
"""
open(os.path.join(w, "chromium"), "w").write(chromium.replace("\n", "\r\n"))
open(os.path.join(w, "firefox"), "w").write(firefox.replace("\n", "\r\n"))
open(os.path.join(w, "lf"), "w").write(chromium)
PY

status=0
for t in sdp:sdp_fuzz; do
  corpus=${t%%:*}; bin=${t##*:}
  echo "32-rtc-fuzz: $bin for ${secs}s"
  if ! "$work/$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$bin-" "$work/$corpus" > "$work/$bin.log" 2>&1; then
    echo "32-rtc-fuzz: $bin FAILED" >&2
    tail -n 60 "$work/$bin.log" >&2
    for a in "$work/$bin"-*; do [ -f "$a" ] && { echo "input ($a):" >&2; od -A x -t x1z "$a" | head -20 >&2; }; done
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$bin.log" || true
  fi
done
exit $status
