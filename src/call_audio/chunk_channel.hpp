/*
 * Passes chunks between threads under one mutex, with each end's lifetime tracked by its handle.
 * ChunkSender objects raise and lower a sender count, and the receiver reads a count of zero as
 * the end of the stream once the queue is drained. Destroying the ChunkReceiver empties the queue
 * and makes later sends fail.
 */
#pragma once
// The capture channel: a bounded queue of PcmChunk from the input callbacks (any number of
// senders, never waiting) to the encode loop (one receiver, never waiting).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quillamar::call_audio {

struct PcmChunk {
  std::vector<int16_t> samples;  // mono, 48 kHz
  std::chrono::steady_clock::time_point arrival;
};

// Counts chunks, not samples, so the time held depends on their size: 128 chunks of 960 samples
// are 2.56 s.
inline constexpr std::size_t kCaptureChannelChunks = 128;

class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t capacity) : capacity_(capacity) {}
  enum class Recv { Chunk, Empty, Disconnected };

  // The chunk is moved from only on success; after a refusal the caller still has its samples.
  bool try_send(PcmChunk&& chunk) {
    std::lock_guard lock(m_);
    if (!receiver_alive_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(chunk));
    return true;
  }
  Recv try_recv(PcmChunk& out) {
    std::lock_guard lock(m_);
    // The queue is looked at before the sender count, so chunks sent before the last sender left
    // are still delivered.
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Recv::Chunk;
    }
    return senders_ == 0 ? Recv::Disconnected : Recv::Empty;
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    --senders_;
  }
  void drop_receiver() {
    std::lock_guard lock(m_);
    receiver_alive_ = false;
    q_.clear();
  }

 private:
  std::mutex m_;
  std::deque<PcmChunk> q_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  // A copy counts as a further sender, to match the decrement in its destructor.
  ChunkSender(const ChunkSender& o) : ch_(o.ch_) { ch_->add_sender(); }
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() { ch_->drop_sender(); }
  bool try_send(PcmChunk&& chunk) const { return ch_->try_send(std::move(chunk)); }

 private:
  std::shared_ptr<ChunkChannel> ch_;
};

class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) {}
  // The moved-from receiver holds null, so its destructor does not close the channel.
  ChunkReceiver(ChunkReceiver&& o) noexcept = default;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ~ChunkReceiver() {
    if (ch_) ch_->drop_receiver();
  }
  ChunkChannel::Recv try_recv(PcmChunk& out) { return ch_->try_recv(out); }

 private:
  std::shared_ptr<ChunkChannel> ch_;
};

struct ChunkChannelEnds {
  std::shared_ptr<ChunkSender> sender;
  ChunkReceiver receiver;
};

inline ChunkChannelEnds make_chunk_channel(std::size_t capacity = kCaptureChannelChunks) {
  auto ch = std::make_shared<ChunkChannel>(capacity);
  return {std::make_shared<ChunkSender>(ch), ChunkReceiver(ch)};
}

}  // namespace quillamar::call_audio
