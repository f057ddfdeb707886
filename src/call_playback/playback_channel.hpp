#pragma once
// The playback channel: a bounded single-producer single-consumer queue of 48 kHz mono 16-bit
// samples from a track's decode task to its output stream. Neither side ever waits; the sender
// can read how many samples are waiting. The receiving end sits behind a mutex because the
// output thread hands it from stream to stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quillamar::call_playback {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(capacity ? capacity : 1), cap_(capacity ? capacity : 1) {}
  enum class Recv { Sample, Empty, Disconnected };

  bool try_send(int16_t v) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return false;
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= cap_) return false;
    buf_[t % cap_] = v;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  Recv try_recv(int16_t& v) {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) {
      if (sender_alive_.load(std::memory_order_acquire)) return Recv::Empty;
      if (h == tail_.load(std::memory_order_acquire)) return Recv::Disconnected;
    }
    v = buf_[h % cap_];
    head_.store(h + 1, std::memory_order_release);
    return Recv::Sample;
  }
  std::size_t len() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return cap_; }
  void close_sender() { sender_alive_.store(false, std::memory_order_release); }
  void close_receiver() { receiver_alive_.store(false, std::memory_order_release); }

 private:
  std::vector<int16_t> buf_;
  std::size_t cap_;
  std::atomic<std::size_t> head_{0}, tail_{0};
  std::atomic<bool> sender_alive_{true}, receiver_alive_{true};
};

class PlaybackSender {
 public:
  explicit PlaybackSender(std::shared_ptr<SampleRing> r) : ring_(std::move(r)) {}
  PlaybackSender(PlaybackSender&&) noexcept = default;
  ~PlaybackSender() {
    if (ring_) ring_->close_sender();
  }
  bool try_send(int16_t v) const { return ring_->try_send(v); }
  std::size_t len() const { return ring_->len(); }

 private:
  std::shared_ptr<SampleRing> ring_;
};

// The shared receiving end; lock `mutex` around receives.
struct SharedReceiver {
  explicit SharedReceiver(std::shared_ptr<SampleRing> r) : ring(std::move(r)) {}
  ~SharedReceiver() { ring->close_receiver(); }
  std::mutex mutex;
  std::shared_ptr<SampleRing> ring;
};

struct PlaybackChannel {
  std::shared_ptr<PlaybackSender> sender;
  std::shared_ptr<SharedReceiver> receiver;
};

inline PlaybackChannel make_playback_channel(std::size_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  return {std::make_shared<PlaybackSender>(ring), std::make_shared<SharedReceiver>(ring)};
}

}  // namespace quillamar::call_playback
