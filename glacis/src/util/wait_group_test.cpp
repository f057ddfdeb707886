// A task holding a WaitGroup share may outlive the coroutine that waits on the group: destroying an
// execution context destroys the frames still pending on it, in whatever order its services go.
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "util/async.hpp"
#include "util/spawn.hpp"

namespace glacis::util {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

enum class HolderWaits { Timer, Channel, Either };

// A task that never ends by itself, as a query to a server that never answers.
asio::awaitable<void> hold(WaitGroup::Share share, HolderWaits how) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::hours(1));
  asio::experimental::concurrent_channel<void(boost::system::error_code)> never(ex, 0);
  switch (how) {
    case HolderWaits::Timer: co_await t.async_wait(asio::use_awaitable); break;
    case HolderWaits::Channel: co_await never.async_receive(asio::use_awaitable); break;
    case HolderWaits::Either: {
      auto op = never.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable);
      co_await std::move(op);
      break;
    }
  }
  share.release();
}

// The owner's side: starts the holders, then waits for them.
asio::awaitable<void> start_and_wait(HolderWaits how, int holders, std::shared_ptr<bool> waiting) {
  WaitGroup wg;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < holders; ++i) spawn(ex, hold(wg.add(), how), "holder");
  *waiting = true;
  co_await wg.wait();
}

TEST(WaitGroupTest, PendingHoldersOutliveTheirWaiterWhenTheContextGoes) {
  struct Case {
    const char* name;
    HolderWaits how;
  };
  const Case cases[] = {
      {"timer", HolderWaits::Timer},
      {"channel", HolderWaits::Channel},
      {"channel or timer", HolderWaits::Either},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto waiting = std::make_shared<bool>(false);
    spawn(io, start_and_wait(c.how, 2, waiting), "owner");
    io.poll();
    ASSERT_TRUE(*waiting);
    // Everything is suspended now: the owner on the group, the holders on what never comes. The
    // context goes with all of them pending, as the runtime's pools do at exit.
  }
}

}  // namespace
}  // namespace glacis::util
