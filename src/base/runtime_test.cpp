#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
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

}  // namespace
}  // namespace quillamar
