/*
 * Exercises the single-producer ring on one thread and then across two, and the event descriptor
 * that wakes a coroutine from another thread. Ring slots are used in place: the writer fills the
 * slot from write_slot and then commits, the reader inspects the slot from read_slot and then
 * releases it. A null slot means full for the writer and empty for the reader.
 */
#include "base/spsc_ring.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/event_fd.hpp"

using namespace quillamar;

namespace {
// Large enough that filling it takes many stores, so a slot handed over too early would show mixed
// contents.
struct Frame {
  std::array<uint32_t, 64> v{};
  uint32_t seq = 0;
};
}  // namespace

TEST(SpscRing, FillsToCapacityThenRefusesAndWrapsInOrder) {
  SpscRing<int> ring(3);
  EXPECT_EQ(ring.read_slot(), nullptr);
  for (int round = 0; round < 4; ++round) {  // the indices wrap several times
    for (int i = 0; i < 3; ++i) {
      int* s = ring.write_slot();
      ASSERT_NE(s, nullptr);
      *s = round * 10 + i;
      ring.commit();
    }
    EXPECT_EQ(ring.write_slot(), nullptr);
    EXPECT_EQ(ring.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      int* s = ring.read_slot();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(*s, round * 10 + i);
      ring.release();
    }
    EXPECT_EQ(ring.read_slot(), nullptr);
  }
  // A requested capacity of zero is raised to one.
  SpscRing<int> zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
}

// Two threads race through a small ring: every frame arrives once, whole and in order.
TEST(SpscRing, TwoThreadStressKeepsWholeFramesInOrder) {
  constexpr uint32_t kFrames = 200'000;
  SpscRing<Frame> ring(4);
  std::thread producer([&] {
    // seq moves on only after a commit, so a full ring makes the producer retry the same frame.
    for (uint32_t seq = 0; seq < kFrames;) {
      Frame* f = ring.write_slot();
      if (!f) {
        std::this_thread::yield();
        continue;
      }
      f->seq = seq;
      // Each word follows from seq: frame 3 holds 22 in all 64 places, so a word left from another
      // frame is counted as torn.
      for (auto& x : f->v) x = seq * 7u + 1u;
      ring.commit();
      ++seq;
    }
  });
  uint32_t expected = 0, torn = 0, misordered = 0;
  while (expected < kFrames) {
    Frame* f = ring.read_slot();
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    if (f->seq != expected) ++misordered;
    for (auto x : f->v)
      if (x != f->seq * 7u + 1u) ++torn;
    ring.release();
    ++expected;
  }
  producer.join();
  EXPECT_EQ(misordered, 0u);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(ring.size(), 0u);
}

namespace {
boost::asio::awaitable<void> wait_twice(EventWaiter* w, std::vector<bool>* results) {
  results->push_back(co_await w->wait(std::chrono::milliseconds(2000)));
  results->push_back(co_await w->wait(std::chrono::milliseconds(30)));
}
}  // namespace

TEST(EventFd, WakesAWaitingTaskFromAnotherThreadAndTimesOut) {
  boost::asio::io_context io(1);
  EventFd ev;
  EventWaiter w(io.get_executor(), ev);
  std::vector<bool> results;
  // The task keeps pointers to locals of this test; io.run() returns only after the task has
  // ended, so they stay valid.
  boost::asio::co_spawn(io, wait_twice(&w, &results), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.notify();
  });
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  notifier.join();
  // The notification at about 50 ms falls inside the first 2000 ms wait, giving true; nothing
  // arrives during the next 30 ms, giving false. The time check below shows that the first wait
  // was woken early.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}
