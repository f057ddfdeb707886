// The call slot's lock: readers share it, a writer has it alone, and a waiting writer is not
// overtaken by readers that come after it.
#include "base/async_rw_lock.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace quillamar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Trace {
  std::vector<std::string> events;
};

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The name is taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> reader(AsyncRwLock* l, Trace* t, std::string name, std::chrono::milliseconds hold) {
  // The guard lives until the coroutine ends, after the "-" event is recorded, so the next
  // holder's "+" cannot come before it.
  auto g = co_await l->lock_shared();
  t->events.push_back(name + "+");
  co_await nap(hold);
  t->events.push_back(name + "-");
}

asio::awaitable<void> writer(AsyncRwLock* l, Trace* t, std::string name, std::chrono::milliseconds hold) {
  auto g = co_await l->lock();
  t->events.push_back(name + "+");
  co_await nap(hold);
  t->events.push_back(name + "-");
}

// An awaitable does not start until it is awaited, so the wrapped coroutine asks for the lock only
// after the nap.
asio::awaitable<void> later(asio::awaitable<void> aw, std::chrono::milliseconds after) {
  co_await nap(after);
  co_await std::move(aw);
}

TEST(AsyncRwLock, ReadersShareAWriterWaitsForThemAndLaterReadersWaitForTheWriter) {
  asio::io_context ioc;
  AsyncRwLock l;
  Trace t;
  asio::co_spawn(ioc, reader(&l, &t, "r1", 50ms), asio::detached);
  asio::co_spawn(ioc, later(reader(&l, &t, "r2", 50ms), 5ms), asio::detached);
  asio::co_spawn(ioc, later(writer(&l, &t, "w", 30ms), 10ms), asio::detached);
  asio::co_spawn(ioc, later(reader(&l, &t, "r3", 10ms), 15ms), asio::detached);
  // One thread runs everything, so the trace needs no lock of its own. r1 and r2 overlap until
  // about 55 ms; w queues at 10 and r3 at 15. r3 could have shared with the readers, yet must wait
  // until w finishes.
  ioc.run();
  EXPECT_EQ(t.events, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
  EXPECT_EQ(l.readers(), 0);
  EXPECT_FALSE(l.writer());
}

TEST(AsyncRwLock, WritersTakeTurnsInArrivalOrder) {
  asio::io_context ioc;
  AsyncRwLock l;
  Trace t;
  // Starts are 1 ms apart and each hold lasts 10 ms, so w1 and w2 are both queued while w0 still
  // has the lock.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(ioc, later(writer(&l, &t, "w" + std::to_string(i), 10ms), std::chrono::milliseconds(i)), asio::detached);
  ioc.run();
  EXPECT_EQ(t.events, (std::vector<std::string>{"w0+", "w0-", "w1+", "w1-", "w2+", "w2-"}));
}

}  // namespace
}  // namespace quillamar
