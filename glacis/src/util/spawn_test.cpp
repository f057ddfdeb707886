/*
 * Checks that an exception leaving a spawned task becomes one log line and does not stop the
 * io_context. The fixture adds a ring buffer to the logger that spawn's completion handler writes
 * to, and the test compares the buffer before and after each run.
 */
#include "util/spawn.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.hpp"

namespace glacis::util {
namespace {

struct NotAnException {};

// Sets *after only when it reaches its end: 0 completes, 1 throws a std::exception, 2 throws a
// type outside that hierarchy and so takes the catch-all branch.
boost::asio::awaitable<void> ends_with(int how, std::shared_ptr<bool> after) {
  if (how == 1) throw std::runtime_error("boom");
  if (how == 2) throw NotAnException{};
  *after = true;
  co_return;
}

// The glacis::util logger writes into a ring buffer for the test's lifetime.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring_->set_pattern("%l %v");
    logger(kLogSpawn)->sinks().push_back(ring_);
  }
  void TearDown() override {
    auto& sinks = logger(kLogSpawn)->sinks();
    // The logger stays in spdlog's registry after the test, so the sink has to be taken out again.
    std::erase(sinks, ring_);
  }
  std::vector<std::string> lines() { return ring_->last_formatted(); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
};

TEST_F(SpawnTest, EscapedExceptionsAreLoggedAndTheExecutorGoesOn) {
  struct Case {
    int how;
    std::string line;  // "" : nothing logged
  };
  const Case cases[] = {
      {0, ""},
      {1, "error task worker ended by an exception: boom\n"},
      {2, "error task worker ended by an exception: unknown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    boost::asio::io_context io;
    auto after = std::make_shared<bool>(false);
    auto next = std::make_shared<bool>(false);
    spawn(io, ends_with(c.how, after), "worker");
    spawn(io.get_executor(), ends_with(0, next), "next");
    // The ring keeps lines from earlier cases, so each case counts growth from here.
    const auto before = lines().size();
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(*next);
    EXPECT_EQ(*after, c.how == 0);
    auto got = lines();
    if (c.line.empty()) {
      EXPECT_EQ(got.size(), before);
    } else {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), c.line);
    }
  }
}

}  // namespace
}  // namespace glacis::util
