/*
 * Drives the channel, broadcast, wait group, mutex and slot types of util/async.hpp through small
 * coroutines and checks what those observe. Most tests own an io_context and step it by hand:
 * co_spawn queues a coroutine, io.poll() runs whatever is ready until the coroutines have parked,
 * and the test then inspects the state. Coroutines report through shared_ptr cells, which the test
 * and the coroutine frame own together. Timed tests advance a FakeClock and must poll or run
 * afterwards so that woken coroutines continue.
 */
#include "util/async.hpp"

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/virtual_net.hpp"
#include "util/test_spawn.hpp"

namespace glacis::util {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// *sent counts completed sends, so a parked send is not yet included. The Sender is held by value
// in the coroutine frame and keeps the channel open until the loop is over.
awaitable<void> send_all(Sender<int> tx, std::vector<int> values, std::shared_ptr<int> sent) {
  for (int v : values) {
    if (!co_await tx.send(v)) co_return;
    ++*sent;
  }
}

// An empty optional ends the loop, so *ended stays false while the receiver is merely parked.
awaitable<void> recv_into(Receiver<int> rx, std::shared_ptr<std::vector<int>> got, std::shared_ptr<bool> ended) {
  while (auto v = co_await rx.recv()) got->push_back(*v);
  *ended = true;
}

TEST(Channel, SendWaitsWhileTheSlotIsFull) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  auto sent = std::make_shared<int>(0);
  boost::asio::co_spawn(io, send_all(tx, {1, 2, 3}, sent), ::glacis::test_support::fail_on_exception());
  io.poll();
  EXPECT_EQ(*sent, 1);  // the second send waits for the first value to be taken
  // The refused 9 leaves no trace: it is absent from the values received below.
  EXPECT_FALSE(tx.try_send(9));
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking 1 empties the slot, so the parked send of 2 completes and the send of 3 parks in its
  // place.
  io.poll();
  EXPECT_EQ(*sent, 2);

  // Dropping every sender closes the channel, and the value still in the slot is delivered first.
  tx = Sender<int>();
  // send_all still owns a sender while parked on 3, so the channel cannot close until 2 has been
  // received and 3 has entered the slot.
  io.poll();
  auto got = std::make_shared<std::vector<int>>();
  auto ended = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, recv_into(rx, got, ended), ::glacis::test_support::fail_on_exception());
  io.run();
  EXPECT_EQ(*got, (std::vector<int>{2, 3}));
  EXPECT_TRUE(*ended);
}

// The optional separates three states: empty while the send is waiting, then true or false as
// send() answered.
awaitable<void> send_one(Sender<int> tx, int v, std::shared_ptr<std::optional<bool>> result) { *result = co_await tx.send(v); }

TEST(Channel, CloseWakesAWaitingSender) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.try_send(1));
  auto r = std::make_shared<std::optional<bool>>();
  boost::asio::co_spawn(io, send_one(tx, 2, r), ::glacis::test_support::fail_on_exception());
  io.poll();
  EXPECT_FALSE(r->has_value());
  rx.close();
  io.run();
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE(**r);
  EXPECT_TRUE(tx.is_closed());
}

// Encodes the race in one int: the received value, -1 if the channel ended, or -2 if the
// one-second sleep finished first. Index 0 of the result is the receive, the left operand.
awaitable<void> recv_or_timeout(Receiver<int> rx, std::shared_ptr<net::FakeClock> clock, std::shared_ptr<int> outcome) {
  auto r = co_await (rx.recv() || clock->sleep_for(std::chrono::seconds(1)));
  *outcome = r.index() == 0 ? (std::get<0>(r) ? *std::get<0>(r) : -1) : -2;
}

// A wait raced against a timer: the timer wins on the fake clock, and the cancelled receive must not
// swallow the value that arrives afterwards.
TEST(Channel, RacesWithTimersWithoutLosingValues) {
  boost::asio::io_context io;
  auto clock = std::make_shared<net::FakeClock>();
  auto [tx, rx] = make_channel<int>();
  auto outcome = std::make_shared<int>(0);
  boost::asio::co_spawn(io, recv_or_timeout(rx, clock, outcome), ::glacis::test_support::fail_on_exception());
  io.poll();
  EXPECT_EQ(clock->sleepers(), 1u);
  // One millisecond short of the sleep, so neither side has finished and *outcome keeps its
  // initial 0.
  clock->advance(std::chrono::milliseconds(999));
  io.poll();
  EXPECT_EQ(*outcome, 0);
  clock->advance(std::chrono::milliseconds(1));
  io.run();
  // run() leaves the context stopped when it runs out of work; without restart() the second run()
  // below would return at once.
  io.restart();
  EXPECT_EQ(*outcome, -2);
  EXPECT_EQ(clock->sleepers(), 0u);

  ASSERT_TRUE(tx.try_send(7));
  // The clock stands still in this round, so only the receive can finish, and *outcome goes from
  // -2 to 7.
  boost::asio::co_spawn(io, recv_or_timeout(rx, clock, outcome), ::glacis::test_support::fail_on_exception());
  io.run();
  EXPECT_EQ(*outcome, 7);
}

awaitable<void> wait_closed(BroadcastReceiver<Unit> rx, std::shared_ptr<bool> done) {
  *done = co_await rx.closed();
}
awaitable<void> recv_broadcast(BroadcastReceiver<int> rx, std::shared_ptr<std::vector<int>> got) {
  while (auto v = co_await rx.recv()) got->push_back(*v);
}

TEST(Broadcast, EveryReceiverSeesTheLatestAndEndsWithTheSender) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = make_broadcast<Unit>();
    auto a = std::make_shared<bool>(false), b = std::make_shared<bool>(false);
    boost::asio::co_spawn(io, wait_closed(rx, a), ::glacis::test_support::fail_on_exception());
    // One receiver comes from make_broadcast and the other from subscribe(), so both ways of
    // getting one are covered.
    boost::asio::co_spawn(io, wait_closed(tx.subscribe(), b), ::glacis::test_support::fail_on_exception());
    io.poll();
    EXPECT_FALSE(*a || *b);
    auto copy = tx;
    tx = BroadcastSender<Unit>();
    io.poll();
    EXPECT_FALSE(*a || *b);  // a copy of the sender still lives
    copy = BroadcastSender<Unit>();
    io.run();
    io.restart();
    EXPECT_TRUE(*a && *b);
    EXPECT_TRUE(rx.is_closed());
  }
  auto [tx, rx] = make_broadcast<int>();
  auto got1 = std::make_shared<std::vector<int>>(), got2 = std::make_shared<std::vector<int>>();
  boost::asio::co_spawn(io, recv_broadcast(rx, got1), ::glacis::test_support::fail_on_exception());
  boost::asio::co_spawn(io, recv_broadcast(tx.subscribe(), got2), ::glacis::test_support::fail_on_exception());
  io.poll();
  tx.send(1);
  // Lets both receivers take 1 before the next send; without this poll 1 would be replaced as 2
  // is.
  io.poll();
  tx.send(2);
  tx.send(3);  // replaces 2 before anyone looked: the slot holds one value
  io.poll();
  tx = BroadcastSender<int>();
  io.run();
  EXPECT_EQ(*got1, (std::vector<int>{1, 3}));
  EXPECT_EQ(*got2, (std::vector<int>{1, 3}));
}

// Nothing releases the share explicitly: it belongs to the coroutine frame and goes when the sleep
// is over and the frame is destroyed.
awaitable<void> hold_share(WaitGroup::Share s, std::shared_ptr<net::FakeClock> clock, int secs) {
  co_await clock->sleep_for(std::chrono::seconds(secs));
}
// The copied WaitGroup follows the same count as the test's own, and holds no share itself.
awaitable<void> wait_group(WaitGroup wg, std::shared_ptr<bool> done) {
  co_await wg.wait();
  *done = true;
}

TEST(WaitGroupTest, CompletesWhenEveryShareIsReleased) {
  boost::asio::io_context io;
  auto clock = std::make_shared<net::FakeClock>();
  WaitGroup wg;
  // add() runs as an argument, before the coroutine starts, so both shares are counted before
  // wait_group first looks.
  boost::asio::co_spawn(io, hold_share(wg.add(), clock, 1), ::glacis::test_support::fail_on_exception());
  boost::asio::co_spawn(io, hold_share(wg.add(), clock, 2), ::glacis::test_support::fail_on_exception());
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(io, wait_group(wg, done), ::glacis::test_support::fail_on_exception());
  io.poll();
  EXPECT_EQ(wg.count(), 2u);
  // The shares last 1 and 2 seconds: this step takes the count from 2 to 1, which must not wake
  // the waiter yet.
  clock->advance(std::chrono::seconds(1));
  io.poll();
  EXPECT_EQ(wg.count(), 1u);
  EXPECT_FALSE(*done);
  clock->advance(std::chrono::seconds(1));
  io.run();
  EXPECT_TRUE(*done);
}

// The mutex is taken by reference, so it must outlive these coroutines.
awaitable<void> critical(AsyncMutex& m, std::shared_ptr<net::FakeClock> clock, std::shared_ptr<int> inside,
                         std::shared_ptr<int> max_inside) {
  auto g = co_await m.lock();
  ++*inside;
  *max_inside = std::max(*max_inside, *inside);
  // Suspends while g holds the lock, which gives the other coroutines the chance to overlap if the
  // mutex let them in.
  co_await clock->sleep_for(std::chrono::seconds(1));
  // Happens before g is destroyed, so the next holder starts counting from 0.
  --*inside;
}

TEST(AsyncMutexTest, OneHolderAtATime) {
  boost::asio::io_context io;
  auto clock = std::make_shared<net::FakeClock>();
  AsyncMutex m;
  auto inside = std::make_shared<int>(0), max_inside = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(io, critical(m, clock, inside, max_inside), ::glacis::test_support::fail_on_exception());
  // Each poll lets the current holder reach its sleep and the advance then ends it. Three holders
  // use three rounds; the fourth poll lets the last one finish.
  for (int i = 0; i < 4; ++i) {
    io.poll();
    clock->advance(std::chrono::seconds(1));
  }
  io.run();
  EXPECT_EQ(*max_inside, 1);
  EXPECT_EQ(*inside, 0);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Slots, SwappableKeepsOldReferencesAlive) {
  Swappable<std::string> s;
  EXPECT_EQ(s.load(), nullptr);
  s.store(std::make_shared<std::string>("a"));
  // held owns the first string, so the next store() replaces what the slot points to without
  // touching it.
  auto held = s.load();
  s.store(std::make_shared<std::string>("b"));
  EXPECT_EQ(*held, "a");
  EXPECT_EQ(*s.load(), "b");
  s.clear();
  EXPECT_EQ(s.load(), nullptr);

  HandlerSlot<void(int)> h;
  int seen = 0;
  // With no handler set, call() returns false.
  EXPECT_FALSE(h.call(1));
  h.set([&](int v) { seen = v; });
  EXPECT_TRUE(h.call(5));
  EXPECT_EQ(seen, 5);
}

awaitable<void> produce(Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) co_await tx.send(i);
}
// Returns the number of values if they were exactly 0, 1, 2 and so on, or -1 at the first gap,
// repeat or swap.
awaitable<int> consume(Receiver<int> rx) {
  int expect = 0;
  while (auto v = co_await rx.recv()) {
    if (*v != expect) co_return -1;
    ++expect;
  }
  co_return expect;
}

// Producer and consumer on different threads: no value lost or reordered, no hang.
TEST(Channel, AcrossThreads) {
  boost::asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>();
  auto fut = boost::asio::co_spawn(pool, consume(rx), boost::asio::use_future);
  // The sender is moved so that the coroutine has the last one. Its end closes the channel and
  // ends consume(); a sender kept here would leave fut.get() blocked.
  boost::asio::co_spawn(pool, produce(std::move(tx), 20000), ::glacis::test_support::fail_on_exception());
  EXPECT_EQ(fut.get(), 20000);
  pool.join();
}

}  // namespace
}  // namespace glacis::util
