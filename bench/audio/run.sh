#!/usr/bin/env bash
# CPU of the call audio paths before and after, in one run: builds bench/audio/cpu_bench.cpp
# against the baseline commit (in a temporary git worktree, removed afterwards) and against this
# tree, starts a private PulseAudio with null sinks, runs both back to back and prints the ratios.
# The two builds run in alternating rounds and each phase's figure is the median of its rounds, so
# one burst of load from another program on this shared machine does not decide the ratio.
#   bash bench/audio/run.sh [seconds per phase, default 10] [baseline commit, default 609fda3] [rounds, default 3]
set -euo pipefail
secs=${1:-10}
base_rev=${2:-609fda3}
rounds=${3:-3}
root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
tmp=$(mktemp -d)
pa_pid=""
cleanup() {
  if [ -n "$pa_pid" ]; then kill "$pa_pid" 2>/dev/null || true; wait "$pa_pid" 2>/dev/null || true; fi
  git -C "$root" worktree remove --force "$tmp/base" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

build() {  # source tree, build folder, extra flags
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAMAR_BUILD_TESTS=OFF -DQUILLAMAR_BUILD_SHELL=OFF \
    "-DCMAKE_CXX_FLAGS=$3" >"$2.log" 2>&1
  cmake --build "$2" -j3 --target audio_cpu_bench >>"$2.log" 2>&1 || { tail -30 "$2.log" >&2; exit 1; }
}

git -C "$root" worktree add --detach "$tmp/base" "$base_rev" >/dev/null 2>&1
cp "$root/bench/audio/cpu_bench.cpp" "$tmp/base/bench/audio/cpu_bench.cpp"
cat >>"$tmp/base/src/call_playback/CMakeLists.txt" <<'CM'
add_executable(audio_cpu_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/audio/cpu_bench.cpp)
target_link_libraries(audio_cpu_bench PRIVATE quillamar_call_audio quillamar_call_playback)
CM
echo "building baseline ($base_rev) and current tree..." >&2
build "$tmp/base" "$tmp/build-base" "-DBENCH_BASELINE=1"
build "$root" "$tmp/build-now" ""

mkdir -p "$tmp/run/pulse" "$tmp/home"
chmod 700 "$tmp/run"
sock="$tmp/run/pulse/native"
cat >"$tmp/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$sock
load-module module-null-sink sink_name=benchsink rate=48000 sink_properties=device.description="Bench\ Sink\ (Test)"
load-module module-null-sink sink_name=benchfeed rate=48000 channels=1 sink_properties=device.description="Bench\ Feed\ (Test)"
load-module module-remap-source source_name=benchmic master=benchfeed.monitor channels=1 source_properties=device.description="Bench\ Mic\ (Test)"
set-default-sink benchsink
set-default-source benchmic
PA
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home" PULSE_SERVER="unix:$sock" BENCH_PULSE_LOG="$tmp/pulse.log"
unset DBUS_SESSION_BUS_ADDRESS
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=debug -F "$tmp/default.pa" --log-target=file:"$tmp/pulse.log" &
pa_pid=$!
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "sound server did not start" >&2; exit 1; }

: >"$tmp/results"
for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds: baseline, then current..." >&2
  "$tmp/build-base/src/call_playback/audio_cpu_bench" "$secs" | grep -E '^(RESULT|NOTE)' | sed 's/^/before /' >>"$tmp/results"
  "$tmp/build-now/bench/audio/audio_cpu_bench" "$secs" | grep -E '^(RESULT|NOTE)' | sed 's/^/after /' >>"$tmp/results"
done
grep NOTE "$tmp/results" >&2 || true

awk '
  function median(key,   n, i, j, t, v) {
    n = cnt[key]
    for (i = 1; i <= n; i++) v[i] = vals[key, i]
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  $2 == "RESULT" {
    k = $1 SUBSEP $3
    vals[k, ++cnt[k]] = $4
    und[k] += $5
    if (!($3 in seen)) { seen[$3] = 1; order[n++] = $3 }
  }
  END {
    printf "%-16s %12s %12s %8s %16s %16s\n", "phase", "before ms/s", "after ms/s", "ratio", "underruns before", "underruns after"
    for (i = 0; i < n; i++) {
      p = order[i]
      b = median("before" SUBSEP p); a = median("after" SUBSEP p)
      printf "%-16s %12.2f %12.2f %7.2fx %16d %16d\n", p, b, a, (a > 0 ? b / a : 0), und["before", p], und["after", p]
    }
  }' "$tmp/results"
echo "(CPU of the whole benchmark process per second of wall time, median of $rounds rounds; ratio = before / after; underruns summed over the rounds; load = 6 busy processes)"
