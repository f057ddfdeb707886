#pragma once
// Microphone capture of one call or voice-channel session: picks the input device by label,
// opens a 48 kHz stream, folds every device buffer to mono 16-bit chunks for the encode loop and
// runs that loop on a thread of its own with a private single-threaded runtime.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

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

// Returns at once; every later failure is logged and shows in control.status.
void start_mic_capture(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings);

// Sends one callback's mono samples, never waiting; a refused chunk is dropped and warned about
// once per capture.
void push_mic_chunk(const ChunkSender& sender, std::vector<int16_t> samples, std::atomic<bool>& overflow_warned);

// Builds (does not start) an input stream on the device; the error is the text the capture logs.
audio_device::Expected<std::unique_ptr<audio_device::Stream>> open_input_stream(
    audio_device::Device& device, std::shared_ptr<ChunkSender> sender, std::shared_ptr<std::atomic<bool>> overflow_warned);

// The body of the capture thread (runs until the encode loop returns).
void mic_capture_thread(std::shared_ptr<LocalSampleTrack> track, CaptureControl control, CaptureSettings settings);

}  // namespace quillamar::call_audio
