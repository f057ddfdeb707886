#!/usr/bin/env bash
# Builds the rtc fuzz targets (RTP packets with header extensions, RTCP compound packets) with clang's
# libFuzzer, AddressSanitizer and UBSan, straight from the sources they need, and runs each for
# RTC_FUZZ_SECONDS: by default 60 s on an 8-core machine, longer in proportion on fewer cores (at
# most 240 s) so a small runner explores about as far. Any crash, leak or sanitizer report fails the
# suite.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cores=$(nproc 2>/dev/null || echo 8)
default_secs=$(( 60 * 8 / (cores > 0 ? cores : 8) ))
(( default_secs < 60 )) && default_secs=60
(( default_secs > 240 )) && default_secs=240
secs=${RTC_FUZZ_SECONDS:-$default_secs}
src="$root/rtc/src"

# See 30-glacis-fuzz.sh for why __cpp_concepts is raised for clang 16.
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "32-rtc-fuzz: clang++-16 not found (run scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/rtc/include" -I"$src")

echo "32-rtc-fuzz: building"
"$cxx" "${flags[@]}" "$src/rtp/rtp_fuzz.cpp" "$src/rtp/packet.cpp" -o "$work/rtp_fuzz"
"$cxx" "${flags[@]}" "$src/rtcp/rtcp_fuzz.cpp" "$src/rtcp/packet.cpp" -o "$work/rtcp_fuzz"

# Seeds: an Opus packet with one-byte extensions (audio level, mid), one with the two-byte form and
# padding, and a compound report of the kind browsers send (SR, SDES CNAME, feedback, BYE).
mkdir -p "$work/rtp" "$work/rtcp"
python3 - "$work" <<'PY'
import sys, os
w = sys.argv[1]
seeds = {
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
for name, h in seeds.items():
    open(os.path.join(w, name), "wb").write(bytes.fromhex("".join(h.split())))
PY

status=0
for t in rtp:rtp_fuzz rtcp:rtcp_fuzz; do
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
