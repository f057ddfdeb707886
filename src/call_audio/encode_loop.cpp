/*
 * Turns captured chunks into Opus packets and writes them to the track. The coroutine
 * mic_encode_loop drains the channel into a backlog, trims it if it has grown too old, cuts it
 * into 20 ms frames, and takes each through metering, the voice gate, gain and noise suppression,
 * the encoder and the track's write. The backlog, gate, encoder and timestamp counter belong to
 * one run of the loop, while the stop, mute, meter and voice flags are atomics shared with other
 * threads. The loop ends on a stop, when the senders are gone, or when no encoder can be created.
 */
#include "call_audio/encode_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <opus/opus.h>

#include "audio_diagnostic/diagnostic.hpp"
#include "audio_diagnostic/glitches.hpp"
#include "base/event_fd.hpp"
#include "base/log.hpp"
#include "noise_suppressor/noise_suppressor.hpp"

namespace quillamar::call_audio {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

auto log() {
  static auto l = logger("quillamar_lib::call_audio");
  return l;
}

// Posting queues the resumption behind handlers that are already ready, so those run first.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
}

// Without a wake-up (a stop flag set by whoever holds the control), the loop still sees the
// flag within this bound.
constexpr auto kIdleWait = std::chrono::milliseconds(100);

}  // namespace

OpusEncoderHandle::~OpusEncoderHandle() {
  if (enc_) opus_encoder_destroy(enc_);
}

OpusEncoderHandle& OpusEncoderHandle::operator=(OpusEncoderHandle&& o) noexcept {
  // Without this check a self-move would destroy the encoder and then keep the dangling pointer.
  if (this != &o) {
    if (enc_) opus_encoder_destroy(enc_);
    enc_ = std::exchange(o.enc_, nullptr);
  }
  return *this;
}

MicSwitches MicSwitches::from_env() {
  return {vad_rms_threshold(), call_audio::vad_disabled(), mic_debug_enabled(), mic_status_log_enabled(), audio_latency_log_enabled()};
}

// Joins or splits chunks to get exactly n samples, or takes nothing if fewer are waiting. With two
// chunks of 700 and n = 960, it takes all of the first and 260 of the second, leaving 440 at the
// front. The frame gets the arrival time of its oldest chunk, so delays measured from it are those
// of its first samples. The length check up front is what keeps the loop from reaching an empty
// backlog.
std::optional<Frame> take_frame_from_backlog(Backlog& backlog, std::size_t n) {
  if (mic_backlog_len(backlog) < n) return std::nullopt;
  Frame f;
  f.arrival = backlog.front().arrival;
  f.samples.reserve(n);
  while (f.samples.size() < n) {
    auto& front = backlog.front();
    const std::size_t need = n - f.samples.size();
    // Strictly greater: a chunk that fits exactly is popped whole below, so no empty chunk stays
    // behind.
    if (front.samples.size() > need) {
      f.samples.insert(f.samples.end(), front.samples.begin(), front.samples.begin() + std::ptrdiff_t(need));
      front.samples.erase(front.samples.begin(), front.samples.begin() + std::ptrdiff_t(need));
      break;
    }
    f.samples.insert(f.samples.end(), front.samples.begin(), front.samples.end());
    backlog.pop_front();
  }
  return f;
}

std::size_t mic_backlog_len(const Backlog& backlog) {
  std::size_t n = 0;
  for (const auto& c : backlog) n += c.samples.size();
  return n;
}

// Bounds the delay after a stall by dropping the oldest audio. Above 28,800 samples (600 ms) it
// removes whole chunks until at most 5,760 (120 ms) remain: 31 chunks of 960 are 29,760 samples,
// so 25 go and 6 stay. The wide gap between the two limits avoids a small cut on every pass. Each
// cut is counted, but only the first is logged, through the caller's flag.
void trim_mic_backlog(Backlog& backlog, bool& warned) {
  std::size_t total = mic_backlog_len(backlog);
  if (total <= 28'800) return;
  std::size_t cut = 0;
  while (total >= 5'761 && !backlog.empty()) {
    total -= backlog.front().samples.size();
    cut += backlog.front().samples.size();
    backlog.pop_front();
  }
  audio_diagnostic::count(audio_diagnostic::glitch_counters().captureOverruns, cut);
  if (!warned) {
    warned = true;
    log()->warn("[call_audio] Mikrofono backlog > ~{} ms – atmesti seni mėginiai (lieka ~{} ms)", 600, 120);
  }
}

double vad_rms_threshold() {
  const char* v = std::getenv("QUILLAMAR_VAD_RMS");
  if (!v) return 450.0;
  std::string s(v);
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number, so "450ms" falls back to the default. Writing the test as !(d
  // > 0.0) rejects NaN along with zero and negative values.
  if (ec != std::errc() || ptr != s.data() + s.size() || !(d > 0.0)) return 450.0;
  return d;
}

bool vad_disabled() { return audio_diagnostic::env_flag("QUILLAMAR_VAD_DISABLE"); }
bool mic_debug_enabled() { return audio_diagnostic::env_flag("QUILLAMAR_MIC_DEBUG"); }
bool mic_status_log_enabled() { return audio_diagnostic::env_flag("QUILLAMAR_MIC_STATUS_LOG"); }
bool audio_latency_log_enabled() { return audio_diagnostic::env_flag("QUILLAMAR_AUDIO_LATENCY"); }

std::vector<int16_t> downmix_f32_to_mono_i16(std::span<const float> in, std::size_t channels, std::size_t first,
                                             std::size_t end) {
  std::vector<int16_t> out;
  // An empty or reversed range yields an empty result; the comparison keeps the unsigned
  // subtraction from wrapping into a huge reserve. The sample helper gets only a pointer, so the
  // caller must make sure that the input covers frames up to end.
  out.reserve(end > first ? end - first : 0);
  for (std::size_t f = first; f < end; ++f) out.push_back(downmix_f32_sample(in.data(), channels, f));
  return out;
}

std::vector<int16_t> downmix_i16_to_mono(std::span<const int16_t> in, std::size_t channels, std::size_t first,
                                         std::size_t end) {
  std::vector<int16_t> out;
  out.reserve(end > first ? end - first : 0);
  for (std::size_t f = first; f < end; ++f) out.push_back(downmix_i16_sample(in.data(), channels, f));
  return out;
}

double frame_rms(std::span<const int16_t> frame) {
  if (frame.empty()) return 0.0;
  // Summed as double because one squared sample can reach 2^30, so a few of them would overflow a
  // 32-bit integer.
  double sum = 0.0;
  for (int16_t s : frame) sum += double(s) * double(s);
  return std::sqrt(sum / double(frame.size()));
}

// Maps loudness linearly to 0..10000, full at an RMS of 3000: 450 gives 1500, and 6000 still gives
// 10000.
uint32_t meter_value(double rms) {
  const double v = std::min(rms / 3000.0, 1.0) * 10000.0;
  return uint32_t(std::clamp(v, 0.0, 4294967295.0));
}

// Keeps the gate open for six more frames (120 ms) after the last loud one, so that quiet word
// endings are not cut off. The seventh quiet frame in a row is refused, and a loud frame refills
// the count.
bool VoiceGate::pass(double rms, double threshold) {
  if (rms >= threshold) {
    hangover_ = 6;
    return true;
  }
  if (hangover_ > 0) {
    --hangover_;
    return true;
  }
  return false;
}

// Produces the encoder's input in the range -1..1. Both frame and out must hold kFrameSamples
// values when not muted. A sample of 16384 becomes 0.5 at a gain of 1 and 1.0 at a gain of 2, the
// highest allowed. Muting writes zeros and returns before the suppressor is run.
void fill_frame_buffer(std::span<const int16_t> frame, bool muted, float input_volume,
                       noise_suppressor::NoiseSuppressor* suppressor, std::span<float> out) {
  if (muted) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const float gain = std::clamp(input_volume, 0.0f, 2.0f);
  if (suppressor) {
    // The suppressor is fed values on the 16-bit scale, with the gain already applied; scaling
    // down to -1..1 waits until after it.
    for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = std::clamp(float(frame[i]) * gain, -32768.0f, 32767.0f);
    // The suppressor's frame is half of an encoder frame, so it runs twice in place, the earlier
    // half first.
    constexpr std::size_t half = noise_suppressor::kFrameSamples;
    suppressor->process_frame(out.first(half), out.first(half));
    suppressor->process_frame(out.subspan(half, half), out.subspan(half, half));
    for (auto& s : out) s = std::clamp(s * (1.0f / 32768.0f), -1.0f, 1.0f);
  } else {
    for (std::size_t i = 0; i < kFrameSamples; ++i)
      out[i] = std::clamp(float(frame[i]) * (1.0f / 32768.0f) * gain, -1.0f, 1.0f);
  }
}

asio::awaitable<void> mic_encode_loop(std::shared_ptr<LocalSampleTrack> track, CaptureControl control,
                                      bool in_voice_channel, float input_volume, bool noise_suppression,
                                      std::shared_ptr<ChunkChannel> receiver) {
  const MicSwitches sw = MicSwitches::from_env();
  EventWaiter waiter(co_await asio::this_coro::executor, receiver->event());
  std::unique_ptr<noise_suppressor::NoiseSuppressor> suppressor;
  if (noise_suppression) {
    suppressor = noise_suppressor::NoiseSuppressor::create();
    if (suppressor) {
      std::vector<float> zeros(noise_suppressor::kFrameSamples, 0.0f), sink(noise_suppressor::kFrameSamples);
      suppressor->process_frame(zeros, sink);  // warm-up
    } else {
      log()->warn("[call_audio] noise suppressor unavailable; capturing without it");
    }
  }

  int err = 0;
  // Without an encoder the coroutine returns, which also ends the capture. A setting refused below
  // is only logged, and encoding goes on without it.
  OpusEncoderHandle encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !encoder) {
    log()->warn("[call_audio] libopus encoder: {}", opus_strerror(err));
    co_return;
  }
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(96000)); e != OPUS_OK)
    log()->warn("[call_audio] libopus set_bitrate: {}", opus_strerror(e));
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(8)); e != OPUS_OK)
    log()->warn("[call_audio] libopus set_complexity: {}", opus_strerror(e));
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(1)); e != OPUS_OK)
    log()->warn("[call_audio] libopus set_inband_fec: {}", opus_strerror(e));
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(2)); e != OPUS_OK)
    log()->warn("[call_audio] libopus set_packet_loss_perc: {}", opus_strerror(e));

  std::vector<float> frame_buf(kFrameSamples, 0.0f);
  std::vector<uint8_t> packet(4000, 0);
  Backlog backlog;
  // Counts 48 kHz samples and wraps after about 24.8 hours; unsigned arithmetic makes the wrap
  // well defined.
  uint32_t sample_counter = 0;
  uint16_t dropped_since_write = 0;
  VoiceGate gate;
  uint32_t debug_count = 0, status_count = 0, latency_count = 0;
  bool disconnected = false, first_write_logged = false, backlog_warned = false;
  // Acquire: what the stopping thread did before setting the flag (its last look at the device's
  // streams included) happens before this thread closes the stream.
  const auto stopped = [&] { return control.stop->load(std::memory_order_acquire); };
  constexpr auto kSampleDuration = std::chrono::milliseconds(20);

  for (;;) {
    if (stopped()) co_return;
    if (!disconnected) {
      PcmChunk chunk;
      // Takes everything waiting before the trim, so that the trim judges the whole backlog.
      for (;;) {
        auto r = receiver->try_recv(chunk);
        if (r == ChunkChannel::Recv::Chunk) {
          backlog.push_back(std::move(chunk));
          continue;
        }
        // Frames already in the backlog are still encoded; the loop returns only after that.
        if (r == ChunkChannel::Recv::Disconnected) disconnected = true;
        break;
      }
    }
    if (receiver->take_first_overflow())
      log()->warn("[call_audio] Mikrofono eilė perpildyta – kodavimas nepaveldi tempo; numesti rėmeliai");
    trim_mic_backlog(backlog, backlog_warned);

    uint32_t taken = 0;
    while (taken < 64) {
      auto frame = take_frame_from_backlog(backlog, kFrameSamples);
      if (!frame) break;
      ++taken;

      // Read again for each frame, so a change of mute takes effect from the next frame on.
      const bool muted = control.mute->load(std::memory_order_relaxed);
      const double rms = frame_rms(frame->samples);
      const double gate_threshold = sw.vad_threshold;
      // In a voice channel the indicator uses the gate's own threshold; a call is never gated and
      // uses a fixed 120. Frames that pass only on the gate's hangover still show as not speaking.
      const double ui_threshold = in_voice_channel ? gate_threshold : 120.0;
      const bool voice = !muted && rms >= ui_threshold;
      // Taken from the raw samples, so the meter keeps moving while muted and ignores the input
      // volume.
      const uint32_t meter = meter_value(rms);
      if (control.meter) control.meter->store(meter, std::memory_order_relaxed);
      if (control.voice_active) control.voice_active->store(voice, std::memory_order_relaxed);
      if (sw.debug && ++debug_count % 50 == 0)
        log()->info("[call_audio] MIC dbg rms={:.1f} muted={} vad={} thr_vad={:.1f} thr_ui={:.1f} meter_scaled={}", rms,
                    muted, in_voice_channel, gate_threshold, ui_threshold, meter);
      if (sw.status_log && ++status_count % 50 == 0)
        log()->info("[Audio] Mic status: {} (mute_flag; rms={:.0f})", muted ? "Muted" : "Active", rms);

      // Muted frames skip the gate and are encoded as silence. As the test stops before gate.pass,
      // they leave the hangover count as it was.
      if (in_voice_channel && !muted && !sw.vad_disabled && !gate.pass(rms, gate_threshold)) {
        // The dropped frame still takes its 20 ms of media time.
        sample_counter += kFrameSamples;
        // Stops at the maximum instead of wrapping back to zero.
        if (dropped_since_write < UINT16_MAX) ++dropped_since_write;
        if (stopped()) co_return;
        continue;
      }

      const auto encode_start = Clock::now();
      if (encode_start - frame->arrival > std::chrono::milliseconds(audio_diagnostic::kEncoderLateMs))
        audio_diagnostic::count(audio_diagnostic::glitch_counters().encoderLateFrames);
      fill_frame_buffer(frame->samples, muted, input_volume, suppressor.get(), frame_buf);
      const opus_int32 n = opus_encode_float(encoder.get(), frame_buf.data(), int(kFrameSamples), packet.data(),
                                             opus_int32(packet.size()));
      if (n < 0) {
        log()->warn("[call_audio] libopus encode: {}", opus_strerror(n));
        continue;
      }
      audio_diagnostic::note_encoded_frame(frame_buf);
      const auto encode_end = Clock::now();
      sample_counter += kFrameSamples;

      MediaSample sample;
      sample.data.assign(packet.begin(), packet.begin() + n);
      sample.timestamp = std::chrono::system_clock::now();
      sample.duration = kSampleDuration;
      // The counter has already moved past this frame, so the first packet carries 960. If three
      // frames are then gated out, the next packet carries 4800 and reports three dropped.
      sample.packet_timestamp = sample_counter;
      sample.prev_dropped_packets = dropped_since_write;
      dropped_since_write = 0;
      // Awaiting each write keeps packets in order, one at a time; a slow write lets audio pile up
      // in the channel meanwhile.
      auto written = co_await track->write_sample(std::move(sample));
      if (!written) {
        log()->warn("[call_audio] write_sample: {}", written.error());
      } else if (!first_write_logged) {
        first_write_logged = true;
        log()->info("[call_audio] first write_sample ok: {} bytes opus", n);
      }
      const auto write_end = Clock::now();
      if (sw.latency_log && ++latency_count % 50 == 0)
        log()->info("[Latency] Mic to Network: {:.1f}ms (queue {:.1f}ms | opus {:.1f}ms | write {:.1f}ms)",
                    ms_between(frame->arrival, write_end), ms_between(frame->arrival, encode_start),
                    ms_between(encode_start, encode_end), ms_between(encode_end, write_end));
      // A write may take long, so the flag is checked again before the next frame is encoded.
      if (stopped()) co_return;
    }

    if (mic_backlog_len(backlog) >= kFrameSamples) {
      co_await yield_once();  // a full batch was taken: let the other work of this thread run
      continue;
    }
    // A remainder shorter than one frame is discarded here, since no sender is left to complete
    // it.
    if (disconnected) co_return;
    // The next whole frame (the device's clock paces the loop), a wake-up, or the idle bound.
    co_await waiter.wait(kIdleWait);
  }
}

}  // namespace quillamar::call_audio
