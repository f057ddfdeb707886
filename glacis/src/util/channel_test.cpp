#include <glacis/util/channel.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace glacis::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> take(Channel<int>& q, std::vector<int>& got, std::atomic<int>& ended,
                           std::atomic<int>* count = nullptr) {
  for (;;) {
    auto v = co_await receive(q);
    if (!v) break;
    got.push_back(*v);
    if (count) ++*count;
  }
  ++ended;
}

asio::awaitable<void> take_one(Channel<int>& q, std::atomic<int>& got) {
  auto v = co_await receive(q);
  if (v) ++got;
}

// Waiters that are all parked when several values arrive at once: each value must reach one of
// them, although every send comes before any waiter has run.
TEST(Channel, ValuesPushedTogetherReachEveryParkedWaiter) {
  for (int waiters : {1, 2, 4, 16}) {
    asio::io_context ioc;
    Channel<int> q(ioc.get_executor(), UNBOUNDED);
    std::atomic<int> got{0};
    for (int i = 0; i < waiters; ++i) asio::co_spawn(ioc, take_one(q, got), asio::detached);
    ioc.poll();  // every waiter finds the queue empty and parks
    for (int i = 0; i < waiters; ++i) ASSERT_TRUE(try_send(q, i));
    ioc.run_for(2s);
    EXPECT_EQ(got, waiters) << waiters << " waiters";
  }
}

// A producer on another thread against one consumer: everything arrives, in order.
TEST(Channel, CrossThreadValuesArriveInOrder) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  Channel<int> q(ioc.get_executor(), UNBOUNDED);
  std::vector<int> got;
  std::atomic<int> ended{0}, count{0};
  asio::co_spawn(ioc, take(q, got, ended, &count), asio::detached);
  std::thread runner([&] { ioc.run(); });
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    try_send(q, i);
    if (i % 64 == 0) std::this_thread::yield();  // let the consumer park now and then
  }
  for (int i = 0; i < 500 && count < N; ++i) std::this_thread::sleep_for(10ms);
  q.close();
  for (int i = 0; i < 500 && ended == 0; ++i) std::this_thread::sleep_for(10ms);
  guard.reset();
  ioc.stop();
  runner.join();
  ASSERT_EQ(ended, 1);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, CloseEndsParkedAndLaterReceivesAndAFullChannelRefuses) {
  asio::io_context ioc;
  Channel<int> q(ioc.get_executor(), 2);
  EXPECT_TRUE(try_send(q, 1));
  EXPECT_TRUE(try_send(q, 2));
  EXPECT_FALSE(try_send(q, 3));
  EXPECT_EQ(try_receive(q), 1);
  EXPECT_EQ(try_receive(q), 2);
  std::vector<int> got;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) asio::co_spawn(ioc, take(q, got, ended), asio::detached);
  ioc.poll();
  EXPECT_EQ(ended, 0);
  q.close();
  ioc.run_for(2s);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(try_send(q, 4));
  asio::co_spawn(ioc, take(q, got, ended), asio::detached);
  ioc.restart();
  ioc.run_for(2s);
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace glacis::util
