#pragma once
// The playback channel: a preallocated lock-free single-producer single-consumer ring
// (boost::lockfree::spsc_queue) of whole decoded frames (at most 960 mono 48 kHz 16-bit samples
// each) from a track's decode task to its output stream's device callback. Neither side ever
// waits, allocates or locks; the capacity is counted in samples. The receiving side keeps its
// place inside the oldest frame, and a frame it finishes wakes the sender through an eventfd when
// the sender has asked for room (want_space): a write to the eventfd wakes the sender's thread
// whether it waits or not, and the sender rarely waits.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio_diagnostic/glitches.hpp"
#include "base/event_fd.hpp"
#include "call_playback/conceal.hpp"

namespace quillamar::call_playback {

inline constexpr std::size_t kChannelFrameSamples = 960;

class PlaybackRing {
 public:
  enum class Recv { Sample, Empty, Disconnected };
  // Slots for whole frames plus a few for shorter ones (10 ms packets, tests).
  explicit PlaybackRing(std::size_t capacity_samples)
      : cap_(std::max<std::size_t>(capacity_samples, 1)), ring_(cap_ / kChannelFrameSamples + 8) {}
  PlaybackRing(const PlaybackRing&) = delete;
  PlaybackRing& operator=(const PlaybackRing&) = delete;

  // Sender: the whole frame or nothing (full, or the receiver is gone).
  bool try_send(std::span<const int16_t> frame) {
    if (frame.empty()) return true;
    if (frame.size() > kChannelFrameSamples || !receiver_open_.load(std::memory_order_acquire)) return false;
    if (len() + frame.size() > cap_ || ring_.write_available() == 0) return false;
    std::copy(frame.begin(), frame.end(), staged_.samples.begin());
    staged_.n = uint16_t(frame.size());
    samples_.fetch_add(frame.size(), std::memory_order_relaxed);
    ring_.push(staged_);
    return true;
  }
  // Samples waiting (a snapshot on the sender's side).
  std::size_t len() const { return samples_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return cap_; }
  const EventFd& space_event() const { return space_; }
  // Sender, before it waits on space_event(): the next frame the receiver finishes notifies it.
  // Look at the room again after this call; what was freed before it sent no notification.
  void want_space() {
    space_wanted_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void close_sender() { sender_open_.store(false, std::memory_order_release); }

  // Receiver: up to n samples into out, oldest first; returns how many.
  std::size_t read(int16_t* out, std::size_t n) {
    std::size_t done = 0;
    bool freed = false;
    while (done < n && ring_.read_available() > 0) {
      const Frame& f = ring_.front();
      const std::size_t take = std::min<std::size_t>(n - done, f.n - offset_);
      std::copy_n(f.samples.begin() + std::ptrdiff_t(offset_), take, out + done);
      done += take;
      offset_ += take;
      if (offset_ == f.n) {
        offset_ = 0;
        ring_.pop();
        freed = true;
      }
    }
    if (done) samples_.fetch_sub(done, std::memory_order_acq_rel);
    if (freed) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (space_wanted_.exchange(false, std::memory_order_relaxed)) space_.notify();
    }
    return done;
  }
  Recv try_recv(int16_t& v) {
    const bool sender_open = sender_open_.load(std::memory_order_acquire);
    if (read(&v, 1) == 1) return Recv::Sample;
    return sender_open ? Recv::Empty : Recv::Disconnected;
  }
  // Receiver: exactly n samples to play into out, oldest first. What the queue lacks is made up
  // (DryConcealer) and counted as missed, the samples after it fade in; returns how many were real.
  std::size_t read_played(int16_t* out, std::size_t n) {
    const std::size_t got = read(out, n);
    std::fill(out + got, out + n, int16_t(0));
    if (got < n) note_missed(n - got);
    // Before the first sample there is nothing to continue, fade or count as a glitch.
    if (!playing_ && got == 0) return 0;
    playing_ = true;
    concealer_.process(out, got, n);
    if (got < n) {
      auto& g = audio_diagnostic::glitch_counters();
      if (!dry_) audio_diagnostic::count(g.playoutUnderruns);
      audio_diagnostic::count(g.playoutUnderrunSamples, n - got);
    }
    dry_ = got < n;
    return got;
  }
  // Receiver: the device played silence of its own before what is read next (DryConcealer).
  void after_device_gap() {
    if (playing_) concealer_.after_device_gap();
  }
  // Receiver: the output had nothing for `n` samples it had to play (silence went out instead).
  void note_missed(std::size_t n) { missed_.fetch_add(n, std::memory_order_relaxed); }
  // Every sample the output has missed so far.
  uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }
  void close_receiver() {
    receiver_open_.store(false, std::memory_order_release);
    space_.notify();
  }

 private:
  struct Frame {
    std::array<int16_t, kChannelFrameSamples> samples{};
    uint16_t n = 0;
  };
  std::size_t cap_;
  boost::lockfree::spsc_queue<Frame> ring_;
  Frame staged_;  // sender only
  EventFd space_;
  std::atomic<std::size_t> samples_{0};
  std::atomic<uint64_t> missed_{0};
  std::size_t offset_ = 0;  // receiver only: position in the oldest frame
  DryConcealer concealer_;  // receiver only
  bool playing_ = false, dry_ = false;  // receiver only
  std::atomic<bool> sender_open_{true}, receiver_open_{true};
  std::atomic<bool> space_wanted_{false};
};

// The decode task's end; releasing it tells the receiver that nothing more comes.
class PlaybackSender {
 public:
  explicit PlaybackSender(std::shared_ptr<PlaybackRing> r) : ring_(std::move(r)) {}
  PlaybackSender(const PlaybackSender&) = delete;
  PlaybackSender& operator=(const PlaybackSender&) = delete;
  ~PlaybackSender() {
    if (ring_) ring_->close_sender();
  }
  bool try_send(std::span<const int16_t> frame) const { return ring_->try_send(frame); }
  std::size_t len() const { return ring_->len(); }
  uint64_t missed() const { return ring_->missed(); }
  const PlaybackRing& ring() const { return *ring_; }
  void want_space() const { ring_->want_space(); }

 private:
  std::shared_ptr<PlaybackRing> ring_;
};

// The output side. One stream's callback reads it at a time: the output thread closes a stream
// (no callback runs after that) before it opens the next one on the same receiver.
struct PlaybackReceiver {
  explicit PlaybackReceiver(std::shared_ptr<PlaybackRing> r) : ring(std::move(r)) {}
  PlaybackReceiver(const PlaybackReceiver&) = delete;
  PlaybackReceiver& operator=(const PlaybackReceiver&) = delete;
  ~PlaybackReceiver() { ring->close_receiver(); }
  std::shared_ptr<PlaybackRing> ring;
};

struct PlaybackChannel {
  std::shared_ptr<PlaybackSender> sender;
  std::shared_ptr<PlaybackReceiver> receiver;
};

inline PlaybackChannel make_playback_channel(std::size_t capacity_samples) {
  auto ring = std::make_shared<PlaybackRing>(capacity_samples);
  return {std::make_shared<PlaybackSender>(ring), std::make_shared<PlaybackReceiver>(ring)};
}

}  // namespace quillamar::call_playback
