#!/usr/bin/env bash
# Runs the rtc fuzz targets (the SDP reader; datagrams through the first-byte demultiplexer into a
# DTLS server transport; RTP packets with header extensions; RTCP compound packets; SRTP and SRTCP
# packets into both protection profiles), built with clang's
# libFuzzer, AddressSanitizer and UBSan in the fuzz tree (lib/fuzz-build.sh, build/fuzz), side by
# side for RTC_FUZZ_SECONDS each: 60 s on a machine of 8 cores or more, proportionally less on fewer
# (at least 15 s), so the stage's share of a small runner stays alike. Any crash, leak or sanitizer
# report fails the suite.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cores=$(nproc 2>/dev/null || echo 8)
default_secs=$(( cores >= 8 ? 60 : (60 * cores + 7) / 8 ))
(( default_secs < 15 )) && default_secs=15
secs=${RTC_FUZZ_SECONDS:-$default_secs}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzz=${QUILLAMAR_FUZZ_BUILD:-$root/build/fuzz}
if [ -z "${QUILLAMAR_CI_PREBUILT:-}" ]; then
  echo "32-rtc-fuzz: building"
  QUILLAMAR_FUZZ_BUILD=$fuzz bash "$root/tests/ci.d/lib/fuzz-build.sh" sdp_fuzz dtls_fuzz rtp_fuzz rtcp_fuzz srtp_fuzz \
    >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; echo "32-rtc-fuzz: a fuzz target did not build" >&2; exit 1; }
fi

mkdir -p "$work/sdp" "$work/dtls" "$work/rtp" "$work/rtcp" "$work/srtp"
python3 - "$work" <<'PY'
import sys, os
w = sys.argv[1]
# SDP: audio offers in the shapes the browsers send.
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
open(os.path.join(w, "sdp", "chromium"), "w").write(chromium.replace("\n", "\r\n"))
open(os.path.join(w, "sdp", "firefox"), "w").write(firefox.replace("\n", "\r\n"))
open(os.path.join(w, "sdp", "lf"), "w").write(chromium)

# DTLS: the genuine ClientHello as it is, the same with its record header bent, a run of short
# datagrams of every kind the demultiplexer knows, and a DTLS record with an overlong length.
def dgrams(*ds):
    return b"".join(len(d).to_bytes(2, "big") + d for d in ds)
dtls = {
  "hello": b"\x01" + dgrams(b""),
  "hello-bent": b"\x01" + dgrams(b"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00"),
  "kinds": b"\x00" + dgrams(b"\x00\x01\x00\x00", b"\x16\xfe\xfd" + bytes(10), b"\x80\x6f\x00\x01", b"\x40", b""),
  "overlong": b"\x00" + dgrams(b"\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x00"),
}
for name, data in dtls.items():
    open(os.path.join(w, "dtls", name), "wb").write(data)

# RTP/RTCP: an Opus packet with one-byte extensions (audio level, mid), one with the two-byte form
# and padding, and a compound report of the kind browsers send (SR, SDES CNAME, feedback, BYE).
hexes = {
  "rtp/one": "90 6f 1234 deadbeef 01020304 bede 0002 10 ff 22 61 62 63 00 00 fc ff fe",
  "rtp/two": "b1 ef 0001 00000002 00000003 0a0b0c0d 1000 0002 14 00 05 02 abcd 000000 77 00 00 03",
  "rtp/plain": "80 00 0001 00000002 00000003",
  "rtcp/compound": "81 c8 000c 11223344 e1234567 89abcdef 00015f90 0000000a 00000640"
                   "55667788 05fffffe 0001ffff 00000020 12345678 00010000"
                   "81 ca 0003 11223344 01 05 616c696365 00"
                   "81 cd 0002 11223344 55667788"
                   "81 cb 0002 11223344 03 627965",
  "rtcp/rr": "81 c9 0007 00000009 00000001 00000002 00000003 00000004 00000005 00000006",
}
for name, h in hexes.items():
    open(os.path.join(w, name), "wb").write(bytes.fromhex("".join(h.split())))

# SRTP: the first byte picks the profile (bit 0: AES-CM, else GCM) and RTP or RTCP (bit 1), the
# second a bit to flip; then the packets above as plain packets.
for i, name in enumerate(["rtp/one", "rtp/two", "rtp/plain", "rtcp/compound", "rtcp/rr"]):
    kind = 2 if name.startswith("rtcp") else 0
    for profile in (0, 1):
        body = open(os.path.join(w, name), "rb").read()
        open(os.path.join(w, "srtp", f"{name.replace('/', '-')}-{profile}"), "wb").write(bytes([kind | profile, 17 * i + 3]) + body)
PY

targets=(sdp:sdp_fuzz dtls:dtls_fuzz rtp:rtp_fuzz rtcp:rtcp_fuzz srtp:srtp_fuzz)
for t in "${targets[@]}"; do
  corpus=${t%%:*}; bin=${t##*:}
  echo "32-rtc-fuzz: $bin for ${secs}s"
  ( "$fuzz/$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$bin-" "$work/$corpus" > "$work/$bin.log" 2>&1; echo $? > "$work/$bin.rc" ) &
done
wait
status=0
for t in "${targets[@]}"; do
  bin=${t##*:}
  if [ "$(cat "$work/$bin.rc")" != 0 ]; then
    echo "32-rtc-fuzz: $bin FAILED" >&2
    tail -n 60 "$work/$bin.log" >&2
    for a in "$work/$bin"-*; do [ -f "$a" ] && { echo "input ($a):" >&2; od -A x -t x1z "$a" | head -20 >&2; }; done
    status=1
  else
    echo "32-rtc-fuzz: $bin $(grep -E '^stat::number_of_executed_units' "$work/$bin.log" || true)"
  fi
done
exit $status
