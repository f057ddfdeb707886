#!/usr/bin/env bash
# Prints the rtc figures (bench/rtc/bench.mjs): offer to first decrypted RTP packet for two of our
# peers beside two headless Chromium peers, per-packet CPU of protect + send and receive +
# unprotect beside bare libsrtp, and the CPU of one Opus stream both ways beside Chromium's (the same
# tone, bitrate and complexity, read from /proc the same way over the same window).
# Builds rtc_bench in a release build ($QUILLAMAR_BENCH_BUILD, default build/bench) and runs
# everything in a user and network namespace of its own, on a veth interface that carries the
# default route (Chromium gathers only there), so nothing leans on the machine's network.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUILLAMAR_BENCH_BUILD:-$root/build/bench}
if [ -z "${RTC_BENCH_IN_NETNS:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAMAR_BUILD_SHELL=OFF -DQUILLAMAR_BUILD_TESTS=OFF
  fi
  cmake --build "$build" -j3 --target rtc_bench
  exec unshare -rn env RTC_BENCH_IN_NETNS=1 QUILLAMAR_BENCH_BUILD="$build" bash "$0" "$@"
fi
ip link set lo up
ip link add bx0 type veth peer name bx1
ip addr add 10.98.0.1/24 dev bx0
ip link set bx1 up
ip link set bx0 up
ip route add default dev bx0
for _ in $(seq 50); do
  ip -br link show bx0 | grep -qw UP && break
  sleep 0.1
done
cd "$root"
RTC_BENCH_IFACE=bx0 node bench/rtc/bench.mjs "$build/bench/rtc/rtc_bench"
