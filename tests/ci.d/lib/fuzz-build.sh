#!/usr/bin/env bash
# The fuzz tree (build/fuzz, or $QUILLAMAR_FUZZ_BUILD): every libFuzzer target of glacis, rtc and the
# signaling reader, built with clang's libFuzzer, AddressSanitizer and UBSan straight from the few
# sources each needs. One ninja file, so a rerun rebuilds only what changed, and each object goes
# through ccache. Built once by scripts/test.sh before the stages, or by a fuzz stage run alone.
#   fuzz-build.sh [TARGET...]   (default: all)
set -euo pipefail
root=${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../../.." && pwd)}
out=${QUILLAMAR_FUZZ_BUILD:-$root/build/fuzz}
# libstdc++ 12 offers <expected> only when __cpp_concepts says 202002 (conditionally trivial special
# members). clang 16 implements that but still reports 201907, so the macro is raised for it; clang 14
# cannot compile the header at all.
cxx=$(command -v clang++-16 || true)
[ -n "$cxx" ] || { echo "fuzz-build: clang++-16 not found (run scripts/setup.sh)" >&2; exit 1; }
launcher=$(command -v ccache || true)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1

common="-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
g=$root/glacis/src r=$root/rtc/src
glacis_flags="-DBOOST_ASIO_NO_DEPRECATED -I$root/glacis/include -I$g"
rtc_flags="-I$root/rtc/include -I$r -I$root/glacis/include"
p2p_flags="-DBOOST_ASIO_HAS_CO_AWAIT -I$root/src/p2p/include -I$root/src/p2p -I$root/src/base/include -I$root/rtc/include -I$root/glacis/include"
gcommon="$g/rand/rand.cpp $g/util/ice_error.cpp"
# name|group|sources|libraries
targets=(
  "stun_fuzz|glacis|$g/stun/stun_fuzz.cpp $g/stun/message.cpp $gcommon|-lcrypto"
  "turn_fuzz|glacis|$g/turn/turn_fuzz.cpp $g/turn/channel_data.cpp $g/stun/message.cpp $gcommon|-lcrypto"
  "turn_tcp_frame_fuzz|glacis|$g/turn/turn_tcp_frame_fuzz.cpp $g/turn/turn_tcp_packet_conn.cpp $g/net/net.cpp|-lfmt -lpthread"
  "candidate_line_fuzz|glacis|$g/candidate/candidate_line_fuzz.cpp $g/candidate/candidate.cpp $g/net/net.cpp $gcommon|-lcrypto -lpthread"
  "sdp_fuzz|rtc|$r/sdp/sdp_fuzz.cpp $r/sdp/sdp.cpp|"
  "dtls_fuzz|rtc|$r/dtls/dtls_fuzz.cpp $r/dtls/dtls_transport.cpp $r/demux/demux.cpp|-lssl -lcrypto"
  "rtp_fuzz|rtc|$r/rtp/rtp_fuzz.cpp $r/rtp/packet.cpp|"
  "rtcp_fuzz|rtc|$r/rtcp/rtcp_fuzz.cpp $r/rtcp/packet.cpp|"
  "srtp_fuzz|rtc|$r/srtp/srtp_fuzz.cpp $r/srtp/session.cpp|-lcrypto"
  "messages_fuzz|p2p|$root/src/p2p/messages_fuzz.cpp $root/src/p2p/messages.cpp $root/src/base/json_strict.cpp|"
)

mkdir -p "$out"
ninja_file="$out/build.ninja.new"
{
  echo "cxx = ${launcher:+$launcher }$cxx"
  echo "common = $common"
  echo "glacis_flags = $glacis_flags"
  echo "rtc_flags = $rtc_flags"
  echo "p2p_flags = $p2p_flags"
  echo 'rule cxx'
  echo '  command = $cxx $common $flags -MD -MF $out.d -c $in -o $out'
  echo '  depfile = $out.d'
  echo '  deps = gcc'
  echo '  description = CXX $out'
  echo 'rule link'
  echo "  command = $cxx \$common \$in \$libs -o \$out"
  echo '  description = LINK $out'
  declare -A seen=()
  for t in "${targets[@]}"; do
    IFS='|' read -r name group sources libs <<<"$t"
    objs=()
    for s in $sources; do
      o="obj/$group/${s#"$root"/}.o"
      objs+=("$o")
      [ -n "${seen[$o]:-}" ] && continue
      seen[$o]=1
      echo "build $o: cxx $s"
      echo "  flags = \$${group}_flags"
    done
    echo "build $name: link ${objs[*]}"
    echo "  libs = $libs"
  done
} >"$ninja_file"
cmp -s "$ninja_file" "$out/build.ninja" 2>/dev/null || mv "$ninja_file" "$out/build.ninja"
rm -f "$ninja_file"
ninja -C "$out" -j "${jobs:-$(nproc)}" "$@"
