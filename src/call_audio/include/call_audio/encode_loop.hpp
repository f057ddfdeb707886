#pragma once
// The microphone encode loop: 48 kHz mono chunks in, one Opus packet per 20 ms frame out to the
// outgoing track, with level meter, voice-activity flag, mute, gain, noise suppression and (in
// voice channels) a silence gate with hangover.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "call_audio/chunk_channel.hpp"
#include "call_audio/sample_track.hpp"

struct OpusEncoder;

namespace quillamar::noise_suppressor {
class NoiseSuppressor;
}

namespace quillamar::call_audio {

inline constexpr std::size_t kFrameSamples = 960;

// What the call and voice code can see of a capture after starting it.
enum class CaptureStatus : uint8_t {
  Starting,      // looking for a microphone
  Capturing,     // a stream runs and the encode loop works
  NoMicrophone,  // no usable input device: the call goes on without outgoing audio
  Ended,         // the capture finished (stop flag, or the encoder could not be created)
};

struct CaptureControl {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> mute;
  std::shared_ptr<std::atomic<uint32_t>> meter;         // direct calls only
  std::shared_ptr<std::atomic<bool>> voice_active;      // direct calls only
  std::shared_ptr<std::atomic<CaptureStatus>> status;   // optional
};

using Backlog = std::deque<PcmChunk>;

struct Frame {
  std::vector<int16_t> samples;
  std::chrono::steady_clock::time_point arrival;
};

std::optional<Frame> take_frame_from_backlog(Backlog& backlog, std::size_t n);
std::size_t mic_backlog_len(const Backlog& backlog);
// Over 28,800 samples waiting: drop whole front chunks until fewer than 5,761 remain (or none).
void trim_mic_backlog(Backlog& backlog, bool& warned);

double vad_rms_threshold();
bool vad_disabled();
bool mic_debug_enabled();
bool mic_status_log_enabled();
bool audio_latency_log_enabled();

// The environment switches of the encode loop, read once when a capture starts.
struct MicSwitches {
  double vad_threshold = 450.0;
  bool vad_disabled = false, debug = false, status_log = false, latency_log = false;
  static MicSwitches from_env();
};

// Owns one libopus encoder; moves, never copies (a copy would destroy it twice).
class OpusEncoderHandle {
 public:
  OpusEncoderHandle() = default;
  explicit OpusEncoderHandle(OpusEncoder* e) : enc_(e) {}
  ~OpusEncoderHandle();
  OpusEncoderHandle(const OpusEncoderHandle&) = delete;
  OpusEncoderHandle& operator=(const OpusEncoderHandle&) = delete;
  OpusEncoderHandle(OpusEncoderHandle&& o) noexcept : enc_(std::exchange(o.enc_, nullptr)) {}
  OpusEncoderHandle& operator=(OpusEncoderHandle&& o) noexcept;
  OpusEncoder* get() const { return enc_; }
  explicit operator bool() const { return enc_ != nullptr; }

 private:
  OpusEncoder* enc_ = nullptr;
};

// One mono sample of frame f of an interleaved buffer (what the device callbacks compute in place).
inline int16_t downmix_f32_sample(const float* in, std::size_t channels, std::size_t f) {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
  const float v = sum / float(channels) * 32767.0f;
  return v != v ? int16_t(0) : int16_t(std::clamp(v, -32768.0f, 32767.0f));
}
inline int16_t downmix_i16_sample(const int16_t* in, std::size_t channels, std::size_t f) {
  int32_t sum = 0;
  for (std::size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
  return int16_t(std::clamp<int32_t>(sum / int32_t(channels), -32768, 32767));
}

std::vector<int16_t> downmix_f32_to_mono_i16(std::span<const float> interleaved, std::size_t channels,
                                             std::size_t first, std::size_t end);
std::vector<int16_t> downmix_i16_to_mono(std::span<const int16_t> interleaved, std::size_t channels, std::size_t first,
                                         std::size_t end);

double frame_rms(std::span<const int16_t> frame);
// min(rms / 3000, 1) x 10000, truncated.
uint32_t meter_value(double rms);

// The silence gate of voice channels: speech at or above the threshold sends the frame and the
// next six; otherwise the frame is dropped.
class VoiceGate {
 public:
  bool pass(double rms, double threshold);
  uint32_t hangover() const { return hangover_; }

 private:
  uint32_t hangover_ = 0;
};

// Fills the encoder input: zeros when muted; otherwise gain (clamped to 0..2), optional noise
// suppression on the 16-bit scale in two halves of 480, and scaling to -1..1.
void fill_frame_buffer(std::span<const int16_t> frame, bool muted, float input_volume,
                       noise_suppressor::NoiseSuppressor* suppressor, std::span<float> out);

boost::asio::awaitable<void> mic_encode_loop(std::shared_ptr<LocalSampleTrack> track, CaptureControl control,
                                             bool in_voice_channel, float input_volume, bool noise_suppression,
                                             std::shared_ptr<ChunkChannel> receiver);

}  // namespace quillamar::call_audio
