// The real-time audio ring: boost::lockfree::spsc_queue (values copied in, read in place through
// consume_one), which the capture and playback channels use, beside the ring they used before it
// (slots filled and read in place, kept here as the reference), both carrying whole 20 ms frames
// (960 mono samples) as the channels do. The producer writes every sample of each frame, the
// consumer sums every sample it takes; a full or empty ring spins. Prints figures, asserts nothing.
//   audio_ring_bench [runs, default 7]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "../common/compare.hpp"

using namespace quillamar;
using Clock = std::chrono::steady_clock;

namespace {

// The reference: preallocated slots the producer fills in place and commits, the consumer reads in
// place and releases.
template <class T>
class InPlaceRing {
 public:
  explicit InPlaceRing(std::size_t capacity) : slots_(capacity) {}
  T* write_slot() {
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
    return &slots_[t % slots_.size()];
  }
  void commit() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  T* read_slot() {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[h % slots_.size()];
  }
  void release() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::vector<T> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

constexpr std::size_t kFrameSamples = 960;
constexpr std::size_t kSlots = 64;  // the capture channel's depth
constexpr std::size_t kFrames = 200'000;

struct Frame {
  std::array<int16_t, kFrameSamples> samples{};
  uint16_t n = 0;
};

void fill(Frame& f, std::size_t k) {
  for (std::size_t i = 0; i < kFrameSamples; ++i) f.samples[i] = int16_t(k + i);
  f.n = uint16_t(kFrameSamples);
}
int64_t sum(const Frame& f) {
  int64_t s = 0;
  for (std::size_t i = 0; i < f.n; ++i) s += f.samples[i];
  return s;
}

// Nanoseconds per frame on one thread: the ring filled whole, then emptied, again and again (the
// cost of the ring and the copies alone, free of the scheduler).
template <class Produce, class Consume>
double run_one_thread(Produce&& produce, Consume&& consume) {
  int64_t s = 0;
  const auto t0 = Clock::now();
  for (std::size_t k = 0; k < kFrames;) {
    for (std::size_t i = 0; i < kSlots; ++i, ++k) produce(k);
    for (std::size_t i = 0; i < kSlots; ++i) consume(s);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(kFrames);
  if (s == 42) std::puts("");  // keeps the sums
  return ns;
}

// Nanoseconds per frame from the first write to the last read, the two ends on two threads.
template <class Produce, class Consume>
double run_two_threads(Produce&& produce, Consume&& consume) {
  std::atomic<int64_t> total{0};
  const auto t0 = Clock::now();
  std::thread consumer([&] {
    int64_t s = 0;
    for (std::size_t k = 0; k < kFrames;)
      if (consume(s)) ++k;
    total = s;
  });
  for (std::size_t k = 0; k < kFrames;)
    if (produce(k)) ++k;
  consumer.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(kFrames);
  if (total.load() == 42) std::puts("");  // keeps the sums
  return ns;
}

template <class Run>
double in_place(Run&& run) {
  InPlaceRing<Frame> ring(kSlots);
  return run(
      [&](std::size_t k) {
        Frame* f = ring.write_slot();
        if (!f) return false;
        fill(*f, k);
        ring.commit();
        return true;
      },
      [&](int64_t& s) {
        const Frame* f = ring.read_slot();
        if (!f) return false;
        s += sum(*f);
        ring.release();
        return true;
      });
}

template <class Run>
double queue(Run&& run) {
  boost::lockfree::spsc_queue<Frame, boost::lockfree::capacity<kSlots>> q;
  Frame staging;
  return run(
      [&](std::size_t k) {
        if (!q.write_available()) return false;
        fill(staging, k);
        return q.push(staging);
      },
      [&](int64_t& s) { return q.consume_one([&](const Frame& f) { s += sum(f); }) == 1; });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_from_args(argc, argv, 7);
  auto one = [](auto&& p, auto&& c) { return run_one_thread(p, c); };
  auto two = [](auto&& p, auto&& c) { return run_two_threads(p, c); };
  bench::compare("SPSC ring, 20 ms frames of 960 samples, one thread", "ns per frame", runs,
                 "boost::lockfree::spsc_queue", [&] { return queue(one); }, "slots written in place",
                 [&] { return in_place(one); })
      .print(1);
  bench::compare("SPSC ring, 20 ms frames of 960 samples, producer and consumer threads", "ns per frame", runs,
                 "boost::lockfree::spsc_queue", [&] { return queue(two); }, "slots written in place",
                 [&] { return in_place(two); })
      .print(1);
  return 0;
}
