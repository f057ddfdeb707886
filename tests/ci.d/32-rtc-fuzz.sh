#!/usr/bin/env bash
# Builds the rtc fuzz targets (datagrams through the first-byte demultiplexer into a DTLS server
# transport) with clang's libFuzzer, AddressSanitizer and UBSan, straight from the few rtc sources
# they need, and runs each for RTC_FUZZ_SECONDS (default 60, scaled down on a machine with fewer
# than 8 cores so the stage's share of the machine stays alike). Any crash, leak or sanitizer
# report fails the suite.
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cores=$(nproc)
secs=${RTC_FUZZ_SECONDS:-$(( cores >= 8 ? 60 : (60 * cores + 7) / 8 ))}
src="$root/rtc/src"

# libstdc++ 12 offers <expected> only when __cpp_concepts says 202002; clang 16 implements that but
# still reports 201907, so the macro is raised for it.
cxx=$(command -v clang++-16 || true)
if [ -z "$cxx" ]; then
  echo "32-rtc-fuzz: clang++-16 not found (run scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -O1 -g
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/rtc/include" -I"$src")

echo "32-rtc-fuzz: building"
"$cxx" "${flags[@]}" "$src/dtls/dtls_fuzz.cpp" "$src/dtls/dtls_transport.cpp" "$src/demux/demux.cpp" \
  -lssl -lcrypto -o "$work/dtls_fuzz"

# Seeds: the genuine ClientHello as it is, the same with its record header bent, a run of short
# datagrams of every kind the demultiplexer knows, and a DTLS record with an overlong length.
mkdir -p "$work/dtls"
python3 - "$work" <<'PY'
import sys, os
w = sys.argv[1]
def dgrams(*ds):
    return b"".join(len(d).to_bytes(2, "big") + d for d in ds)
seeds = {
  "hello": b"\x01" + dgrams(b""),
  "hello-bent": b"\x01" + dgrams(b"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00"),
  "kinds": b"\x00" + dgrams(b"\x00\x01\x00\x00", b"\x16\xfe\xfd" + bytes(10), b"\x80\x6f\x00\x01", b"\x40", b""),
  "overlong": b"\x00" + dgrams(b"\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x01\x00"),
}
for name, data in seeds.items():
    open(os.path.join(w, "dtls", name), "wb").write(data)
PY

status=0
for t in dtls:dtls_fuzz; do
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
