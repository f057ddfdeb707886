/*
 * Runs short tasks through spawn and reads back what their end wrote to the log. The fixture
 * routes the log into a ring buffer sink for each test and removes it afterwards. Each test drives
 * its own io_context on the test thread, so the log line is there once the run call returns.
 */
#include "base/spawn.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace quillamar {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> throws_after_a_wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<void> waits_long(bool* finished) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  *finished = true;
}

struct Spawn : ::testing::Test {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  void SetUp() override {
    set_log_sinks({sink});
    // Cancellation is logged at debug level, which a higher threshold would drop.
    logger("quillamar_lib::spawn_test")->set_level(spdlog::level::debug);
  }
  void TearDown() override { set_log_sinks({}); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

TEST_F(Spawn, AnEscapedExceptionIsLoggedUnderTheModulesTarget) {
  asio::io_context io;
  spawn(io.get_executor(), throws_after_a_wait(), "quillamar_lib::spawn_test");
  io.run();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[quillamar_lib::spawn_test][error] task ended by an exception: boom"), std::string::npos) << got[0];
}

TEST_F(Spawn, ASlotCancelsTheTaskWhileItWaits) {
  asio::io_context io;
  asio::cancellation_signal stop;
  bool finished = false;
  spawn(io.get_executor(), waits_long(&finished), "quillamar_lib::spawn_test", stop.slot());
  // Runs the task up to its timer wait and returns without blocking, so the signal finds a pending
  // wait to cancel.
  io.poll();
  stop.emit(asio::cancellation_type::terminal);
  // The limit keeps a failed cancellation from blocking for the timer's full hour; stopped() then
  // tells whether the task really ended.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped()) << "the task still waits";
  EXPECT_FALSE(finished);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[debug] task cancelled"), std::string::npos) << got[0];
}

}  // namespace
}  // namespace quillamar
