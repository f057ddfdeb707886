#pragma once
// The capture channel: a preallocated lock-free ring (boost::lockfree::spsc_queue) of whole 20 ms
// frames (960 mono 48 kHz samples) from the input device callback (one producer, never waiting,
// never allocating, never locking) to the encode loop (one consumer). The producer fills its own
// frame across callbacks, once the ring has room for it, and publishes it when it is whole; each
// publication wakes the consumer through an eventfd.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio_diagnostic/glitches.hpp"
#include "base/event_fd.hpp"

namespace quillamar::call_audio {

inline constexpr std::size_t kCaptureFrameSamples = 960;
// 1.28 s of audio: far more than the encode loop ever lags while it keeps pace.
inline constexpr std::size_t kCaptureChannelFrames = 64;

// What the encode loop takes from the channel: one whole frame and when its first sample arrived.
struct PcmChunk {
  std::vector<int16_t> samples;  // mono, 48 kHz
  std::chrono::steady_clock::time_point arrival;
};

class ChunkChannel {
 public:
  // Callbacks of one steady size that divides a frame can each end one, and a frame then goes to
  // the encoder the moment its last sample comes rather than up to a device period later. When
  // `kSteadyCallbacks` callbacks in a row of such a size leave the open frame filled out of step
  // with them (the stream started or changed its period part-way into a frame), the frame's oldest
  // samples, fewer than one callback brought, are let go to bring the frames into step: once for
  // each such change, never while the size keeps changing.
  static constexpr std::size_t kSteadyCallbacks = 8;

  explicit ChunkChannel(std::size_t capacity_frames = kCaptureChannelFrames)
      : ring_(std::max<std::size_t>(capacity_frames, 1)) {}
  ChunkChannel(const ChunkChannel&) = delete;
  ChunkChannel& operator=(const ChunkChannel&) = delete;
  enum class Recv { Chunk, Empty, Disconnected };

  // Producer. Writes n samples, the i-th being sample_at(i); a sample that finds no free frame
  // (the consumer is behind or gone) is dropped and the overflow is recorded.
  template <class F>
  void produce(std::size_t n, F&& sample_at) {
    if (n == 0) return;
    const bool open = receiver_open_.load(std::memory_order_acquire);
    const auto now = std::chrono::steady_clock::now();
    bool published = false;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!filling_) {
        // Only the consumer changes the room, and only to make more: the frame begun here fits.
        filling_ = open && ring_.write_available() > 0;
        if (!filling_) {
          overflowed_.store(true, std::memory_order_relaxed);
          if (open) ++dropped;  // a consumer that has gone misses nothing
          continue;
        }
        open_.arrival = now;
        fill_ = 0;
      }
      open_.samples[fill_++] = sample_at(i);
      if (fill_ == kCaptureFrameSamples) {
        ring_.push(open_);
        filling_ = false;
        published = true;
      }
    }
    if (published) event_.notify();
    if (dropped) audio_diagnostic::count(audio_diagnostic::glitch_counters().captureOverruns, dropped);
    align(n);
  }
  void push(std::span<const int16_t> mono) {
    produce(mono.size(), [mono](std::size_t i) { return mono[i]; });
  }
  // Producer: no more samples will come; the consumer sees Disconnected once the ring is empty.
  void close_sender() {
    sender_open_.store(false, std::memory_order_release);
    event_.notify();
  }

  // Consumer: one whole frame, oldest first.
  Recv try_recv(PcmChunk& out) {
    const bool sender_open = sender_open_.load(std::memory_order_acquire);
    const bool got = ring_.consume_one([&out](const Frame& f) {
      out.samples.assign(f.samples.begin(), f.samples.end());
      out.arrival = f.arrival;
    });
    if (!got) return sender_open ? Recv::Empty : Recv::Disconnected;
    return Recv::Chunk;
  }
  // Consumer: true the first time it is asked after the producer dropped samples.
  bool take_first_overflow() {
    return overflowed_.load(std::memory_order_relaxed) && !overflow_reported_.exchange(true);
  }
  void close_receiver() { receiver_open_.store(false, std::memory_order_release); }

  // Wakes the consumer (the producer does so for every frame; owners do when they stop it).
  void wake() const { event_.notify(); }
  const EventFd& event() const { return event_; }
  // Consumer: whole frames waiting.
  std::size_t frames_waiting() const { return ring_.read_available(); }

 private:
  struct Frame {
    std::array<int16_t, kCaptureFrameSamples> samples{};
    std::chrono::steady_clock::time_point arrival;
  };
  // Producer: after a callback of n samples.
  void align(std::size_t n) {
    steady_ = n == last_n_ ? std::min(steady_ + 1, kSteadyCallbacks) : 1;
    last_n_ = n;
    if (steady_ < kSteadyCallbacks || kCaptureFrameSamples % n != 0 || !filling_) return;
    const std::size_t early = fill_ % n;
    if (early == 0) return;
    std::copy(open_.samples.begin() + std::ptrdiff_t(early), open_.samples.begin() + std::ptrdiff_t(fill_),
              open_.samples.begin());
    fill_ -= early;
  }

  boost::lockfree::spsc_queue<Frame> ring_;
  EventFd event_;
  Frame open_;                // producer only: the frame being filled
  bool filling_ = false;      // producer only
  std::size_t fill_ = 0;      // producer only
  std::size_t steady_ = 0, last_n_ = 0;  // producer only
  std::atomic<bool> overflowed_{false}, overflow_reported_{false};
  std::atomic<bool> sender_open_{true}, receiver_open_{true};
};

inline std::shared_ptr<ChunkChannel> make_chunk_channel(std::size_t capacity_frames = kCaptureChannelFrames) {
  return std::make_shared<ChunkChannel>(capacity_frames);
}

}  // namespace quillamar::call_audio
