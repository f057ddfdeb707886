#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/spawn.hpp"

namespace quillamar {
namespace {

namespace asio = boost::asio;

std::atomic<int> rounds{0};

// Hops back and forth between the runtime workers and the HTTP pool for as long as the process lives,
// resting on the runtime side between hops (where a task spends most of its life). The URL is
// refused before any connection is made, so each hop is quick and needs no server.
asio::awaitable<void> bounce_through_http_pool() {
  http::Request req;
  req.url = "ftp://127.0.0.1/never";
  asio::steady_timer rest(co_await asio::this_coro::executor);
  for (;;) {
    rest.expires_after(std::chrono::milliseconds(10));
    co_await rest.async_wait(asio::use_awaitable);
    (void)co_await http::send_async(req);
    rounds.fetch_add(1, std::memory_order_relaxed);
  }
}

asio::awaitable<void> nothing() { co_return; }

// The same through the dialog pool, the way a save dialog is shown.
asio::awaitable<void> bounce_through_dialog_pool() {
  asio::steady_timer rest(co_await asio::this_coro::executor);
  for (;;) {
    rest.expires_after(std::chrono::milliseconds(10));
    co_await rest.async_wait(asio::use_awaitable);
    co_await asio::co_spawn(dialog_pool(), nothing(), asio::use_awaitable);
    rounds.fetch_add(1, std::memory_order_relaxed);
  }
}

// Exit-time work of other objects made after the runtime (a cache written out, a log flushed) runs
// between the teardown of objects made before and after it; this one only takes its time.
void other_exit_work() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The process ends while tasks are still moving between pools. No pool may be torn down while a
// thread of another can still post to it: the child must exit cleanly (with the sanitizers, without
// a report).
TEST(RuntimeExit, WhileTasksMoveBetweenPools) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)runtime();
        std::atexit(other_exit_work);
        for (int i = 0; i < 4; ++i) {
          spawn(runtime_executor(), bounce_through_http_pool(), "quillamar_lib::runtime_test");
          spawn(runtime_executor(), bounce_through_dialog_pool(), "quillamar_lib::runtime_test");
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rounds.load() < 40 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(rounds.load() >= 40 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Work posted from another thread every millisecond for `span`; answers how many batches the media
// thread took for it, once every handler has run (in order).
uint64_t batches_for(MediaThread& t, std::chrono::milliseconds span) {
  std::atomic<int> ran{0}, disorder{0};
  const uint64_t before = t.batches();
  int posted = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::milliseconds(1), ++posted) {
    std::this_thread::sleep_until(next);
    asio::post(t.get_executor(), [&ran, &disorder, posted] {
      if (ran.fetch_add(1) != posted) disorder.fetch_add(1);
    });
  }
  while (ran.load() < posted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(disorder.load(), 0);
  return t.batches() - before;
}

// Paced, the thread takes what came in one batch per quantum; unpaced, it wakes for each post; the
// pace ends with its last guard.
TEST(MediaThreadPace, BatchesOncePerQuantumWhilePaced) {
  MediaThread t;
  constexpr auto span = std::chrono::milliseconds(300);
  const uint64_t quanta = span / MediaThread::kPaceQuantum;
  {
    auto pace = t.pace();
    auto again = t.pace();
    EXPECT_TRUE(t.paced());
    again.reset();
    EXPECT_TRUE(t.paced());
    const uint64_t paced = batches_for(t, span);
    EXPECT_LE(paced, quanta + 2);
    EXPECT_GE(paced, 2u);
  }
  EXPECT_FALSE(t.paced());
  EXPECT_GT(batches_for(t, span), 2 * quanta);  // on a loaded machine some posts share a batch
}

// A stop while paced ends the thread within the quantum under way; what was never run is dropped.
TEST(MediaThreadPace, StopsWhilePaced) {
  auto t = std::make_unique<MediaThread>();
  auto pace = t->pace();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) asio::post(t->get_executor(), [&ran] { ran.fetch_add(1); });
  const auto t0 = std::chrono::steady_clock::now();
  t->stop();
  t->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  pace.reset();
  t.reset();
  EXPECT_LE(ran.load(), 3);
}

}  // namespace
}  // namespace quillamar
