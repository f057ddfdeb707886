#pragma once
// A bounded single-producer single-consumer ring of preallocated slots. Both sides are wait-free:
// the producer fills a slot in place and commits it, the consumer reads the oldest committed slot
// and releases it. Nothing allocates after construction, so a device callback may use either end.
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace quillamar {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : slots_(capacity ? capacity : 1) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return slots_.size(); }
  // Committed slots not yet released; exact on either side, a snapshot elsewhere.
  std::size_t size() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }

  // Producer: the next free slot (its old content is whatever was there), or null when full.
  T* write_slot() {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
    return &slots_[t % slots_.size()];
  }
  // Producer: publishes the slot returned by write_slot().
  void commit() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Consumer: the oldest committed slot, or null when empty.
  T* read_slot() {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[h % slots_.size()];
  }
  // Consumer: gives the slot returned by read_slot() back to the producer.
  void release() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::vector<T> slots_;
  // Apart so that the two sides do not share a cache line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace quillamar
