#pragma once
// Microphone capture of one call or voice-channel session: picks the input device by label,
// opens a 48 kHz stream, folds every device buffer to mono 16-bit samples straight into the
// channel's preallocated frames and runs the encode loop on a thread of its own (owned by
// MicCapture) with a private single-threaded runtime.
//
// Who runs what: start and stop run on a runtime worker (stop joins, so a call's teardown runs it
// on the pool for blocking work); the device callback only writes whole frames into the channel's
// preallocated ring, never allocating, locking or logging; the encode loop runs on the capture
// thread and is the only one that encodes, suppresses noise and writes to the track. The capture
// is owned by its session's CallMedia and is gone, stream closed, when stop() returns.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio_device/audio_device.hpp"
#include "call_audio/chunk_channel.hpp"
#include "call_audio/encode_loop.hpp"
#include "call_audio/sample_track.hpp"

namespace quillamar::call_audio {

struct CaptureSettings {
  bool in_voice_channel = false;
  std::optional<std::string> input_label;
  float input_volume = 1.0f;
  bool noise_suppression = true;
};

// One running capture: owns the capture thread (and through it the stream and the encode loop).
// stop() or the destructor sets the stop flag, wakes the loop and returns once the thread has
// ended, which closes the input stream first.
class MicCapture {
 public:
  MicCapture(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings);
  ~MicCapture() { stop(); }
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;
  void stop();
  const CaptureControl& control() const { return control_; }

 private:
  CaptureControl control_;
  std::shared_ptr<ChunkChannel> channel_;
  std::jthread thread_;
};

// Returns at once; every later failure is logged and shows in control.status. The capture runs
// until the handle is stopped or destroyed (or control.stop is set). Null when no thread could be
// started (logged; the status is Ended).
[[nodiscard]] std::unique_ptr<MicCapture> start_mic_capture(std::shared_ptr<LocalSampleTrack> track,
                                                           CaptureControl control, CaptureSettings settings);

// Sends one callback's mono samples, never waiting; samples that find the channel full are
// dropped (the encode loop warns once per capture).
void push_mic_chunk(ChunkChannel& channel, std::span<const int16_t> samples);

// What the microphone hands over at a time: each sample waits up to that long before the encode
// loop sees it. A call's one microphone 2.5 ms; in a voice channel one 20 ms frame, the encode
// loop's own pace: there every period is a message from the sound server and a wake-up of the
// sound-server connection's thread on each member's machine, beside the work of the whole mesh.
inline constexpr uint32_t kCapturePeriodUs = 2500;
inline constexpr uint32_t kVoiceCapturePeriodUs = 20000;

// Builds (does not start) an input stream on the device; the error is the text the capture logs.
std::expected<std::unique_ptr<audio_device::Stream>, std::string> open_input_stream(
    audio_device::Device& device, std::shared_ptr<ChunkChannel> channel, uint32_t period_us = kCapturePeriodUs);

// The body of the capture thread (runs until the encode loop returns).
void mic_capture_thread(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings,
                        std::shared_ptr<ChunkChannel> channel);

}  // namespace quillamar::call_audio
