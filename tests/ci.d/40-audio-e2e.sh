#!/usr/bin/env bash
# Call audio end to end without sound hardware: a private PulseAudio daemon (loopback socket in a
# private runtime folder) with two null sinks, a microphone feed and a virtual microphone; the
# test program captures, encodes, decodes and plays through it and analyses the sinks' monitors.
set -euo pipefail
build=${QUILLAMAR_TEST_BUILD:?QUILLAMAR_TEST_BUILD not set}
bin=$(find "$build" -name pulse_e2e_test -type f -perm -u+x | head -n1)
[ -n "$bin" ] || { echo "40-audio-e2e: pulse_e2e_test not built" >&2; exit 1; }
command -v pulseaudio >/dev/null || { echo "40-audio-e2e: pulseaudio missing (scripts/deps/audio.apt)" >&2; exit 1; }

tmp=$(mktemp -d)
pa_pid=""
cleanup() {
  if [ -n "$pa_pid" ]; then kill "$pa_pid" 2>/dev/null || true; wait "$pa_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/run/pulse" "$tmp/home"
chmod 700 "$tmp/run"
sock="$tmp/run/pulse/native"
cat > "$tmp/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$sock
load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description="Speakers\ (Test)"
load-module module-null-sink sink_name=headset rate=44100 sink_properties=device.description="Headset\ (Test)"
load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description="Mic\ Feed\ (Test)"
load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 source_properties=device.description="Virtual\ Mic\ (Test)"
set-default-sink speakers
set-default-source vmic
PA
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home" PULSE_SERVER="unix:$sock"
unset DBUS_SESSION_BUS_ADDRESS
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-module-loading=false -F "$tmp/default.pa" \
  --log-target=file:"$tmp/pulse.log" &
pa_pid=$!
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "40-audio-e2e: sound server did not start" >&2; cat "$tmp/pulse.log" >&2; exit 1; }

QUILLAMAR_PULSE_E2E=1 timeout 120 "$bin" --gtest_brief=1
