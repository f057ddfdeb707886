/*
 * Drives the cache with a scripted service and a hand-moved clock, so neither a network nor
 * passing time decides an outcome. A test queues an answer, runs prefetch() or get(), moves the
 * clock, and then compares what came back with the number of requests the service counted. Tests
 * that need a request in flight call hold() first, wait until the service reports it waiting, act
 * on the cache, and then release(). The service and the clock are read from runtime tasks as well
 * as from the test thread, hence their mutexes and atomics.
 */
#include "webrtc_util/ice_server_cache.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace quillamar::webrtc_util {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The service side of the cache: each request takes the answer queued for it (a grant or a
// failure) and, while `hold` is set, waits for release() before answering.
class FakeService {
 public:
  struct Answer {
    std::optional<std::string> credential;  // none: the request fails
    std::optional<std::chrono::seconds> ttl;
    bool empty_list = false;
  };

  void queue(Answer a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
  }
  void hold() {
    std::lock_guard lk(mu_);
    gate_ = std::make_shared<Wake>(runtime_executor());
  }
  void release() {
    std::lock_guard lk(mu_);
    if (gate_) gate_->close();
    // Dropping the gate here lets later requests pass without waiting. A request already held
    // keeps its own shared_ptr copy, so the gate it waits on stays alive.
    gate_.reset();
  }
  int calls() const { return calls_.load(); }
  int waiting() const { return waiting_.load(); }
  std::vector<IceServerKey> keys() const {
    std::lock_guard lk(mu_);
    return keys_;
  }

  IceServerCache::Fetch fetch() {
    // The lambda is no coroutine itself: it passes `this` and the key as parameters, which are
    // stored in the coroutine frame and so outlast the lambda call.
    return [this](IceServerKey k) { return answer(this, std::move(k)); };
  }

 private:
  static asio::awaitable<Result<TurnGrant>> answer(FakeService* self, IceServerKey k) {
    std::shared_ptr<Wake> gate;
    // Stays without a credential when the queue is empty, so a request nobody queued an answer for
    // fails like one queued to fail.
    Answer a;
    {
      // The lock ends with this block, before the co_await below. Held across the wait it would
      // block release(), which takes the same mutex to open the gate.
      std::lock_guard lk(self->mu_);
      self->keys_.push_back(k);
      gate = self->gate_;
      if (!self->answers_.empty()) {
        a = self->answers_.front();
        self->answers_.erase(self->answers_.begin());
      }
    }
    self->calls_.fetch_add(1);
    if (gate) {
      // Counted after the gate was copied, so a test that sees the new count knows release()
      // applies to this request. The count goes up and is not lowered again; a test that holds
      // more than one request compares with an earlier reading.
      self->waiting_.fetch_add(1);
      co_await gate->wait();
    }
    if (!a.credential) co_return fail("API klaida");
    TurnGrant g;
    g.config.ice_transport_policy = k.relay_only ? rtc::RtcIceTransportPolicy::Relay : rtc::RtcIceTransportPolicy::All;
    // With `empty_list` the request still succeeds, but its grant names no server.
    if (!a.empty_list) g.config.ice_servers.push_back(rtc::RtcIceServer{{"turn:h:3478"}, "u", *a.credential});
    g.ttl = a.ttl;
    co_return g;
  }

  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<IceServerKey> keys_;
  std::shared_ptr<Wake> gate_;
  std::atomic<int> calls_{0};
  std::atomic<int> waiting_{0};
};

class FakeClock {
 public:
  TimePoint now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  IceServerCache::Clock clock() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
};

const IceServerKey kAlice{"http://svc", "token-a", false};

std::optional<std::string> credential_of(const std::optional<IceConfig>& c) {
  // No config and a config without servers both read as "no credential", so a comparison with an
  // expected text fails instead of indexing an empty vector.
  if (!c || c->ice_servers.empty()) return std::nullopt;
  return c->ice_servers[0].credential;
}

// Puts the coroutine on the runtime and returns at once, which leaves the test thread free to act
// while the task is suspended. The future's get() then blocks for the result.
template <class T>
std::future<T> start(asio::awaitable<T> aw) {
  return asio::co_spawn(runtime_executor(), std::move(aw), asio::use_future);
}

// Polls a condition of a task running elsewhere (nothing here to wait on as an event).
template <class F>
bool eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::yield();
  }
  // One last look, in case the condition came true while this thread was not scheduled and the
  // deadline passed meanwhile.
  return f();
}

class IceServerCacheTest : public ::testing::Test {
 protected:
  FakeService service;
  FakeClock clock;
  // Declared last and so destroyed first: its two callables point into `service` and `clock`.
  IceServerCache cache{service.fetch(), clock.clock()};
};

TEST_F(IceServerCacheTest, CallersDuringThePrefetchShareItsOneRequest) {
  service.hold();
  service.queue({"c1", 100s});
  auto prefetch = start(cache.prefetch(kAlice));
  // The gets must start after the prefetch has reached the service. get() sends no request of its
  // own, so one that came earlier could find nothing to share.
  ASSERT_TRUE(eventually([&] { return service.waiting() == 1; }));
  std::vector<std::future<std::optional<IceConfig>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(start(cache.get(kAlice)));
  auto second_prefetch = start(cache.prefetch(kAlice));  // a hook firing twice
  service.release();
  EXPECT_TRUE(prefetch.get());
  EXPECT_TRUE(second_prefetch.get());
  for (auto& c : calls) EXPECT_EQ(credential_of(c.get()), "c1");
  EXPECT_EQ(service.calls(), 1);
  EXPECT_EQ(cache.requests(), 1u);
  EXPECT_EQ(credential_of(block_on(cache.get(kAlice))), "c1") << "kept after the request";
  EXPECT_EQ(service.calls(), 1);
}

TEST_F(IceServerCacheTest, LifetimeDecidesRefreshAndHandOut) {
  // Half of the assumed lifetime sets the refresh point and three quarters the end of use. Without
  // a ttl the expected 300 s and 450 s mean a lifetime of 600 s; 302400 s and 453600 s mean that a
  // ttl of a thousand years counts as 604800 s, seven days.
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> ttl;
    std::chrono::seconds refresh_after;  // half the lifetime
    std::chrono::seconds usable_for;     // three quarters
  } cases[] = {
      {"service's ttl", 100s, 50s, 75s},
      {"no ttl", std::nullopt, 300s, 450s},
      {"a day", 86400s, 43200s, 64800s},
      {"beyond the cap", std::chrono::seconds(1000LL * 365 * 86400), 302400s, 453600s},
  };
  for (const auto& c : cases) {
    IceServerCache fresh{service.fetch(), clock.clock()};
    service.queue({"c", c.ttl});
    const TimePoint t0 = clock.now();
    ASSERT_TRUE(block_on(fresh.prefetch(kAlice))) << c.name;
    ASSERT_TRUE(fresh.refresh_at()) << c.name;
    EXPECT_EQ(*fresh.refresh_at() - t0, c.refresh_after) << c.name;
    // The service is shared by the cases and keeps counting, so this case compares with its own
    // starting value.
    const int calls = service.calls();
    // With a ttl of 100 s the clock stands at t0 + 49 s here, at t0 + 74 s after the next step and
    // at t0 + 75 s after the last, where the list is no longer given out.
    clock.advance(c.refresh_after - 1s);
    EXPECT_TRUE(block_on(fresh.prefetch(kAlice))) << c.name << ": fresh, no request";
    EXPECT_EQ(service.calls(), calls) << c.name;
    clock.advance(c.usable_for - c.refresh_after);  // one second before the end of its use
    EXPECT_EQ(credential_of(block_on(fresh.get(kAlice))), "c") << c.name << ": past the refresh point, still handed out";
    clock.advance(1s);
    EXPECT_FALSE(block_on(fresh.get(kAlice))) << c.name << ": a call asks for its own now";
    EXPECT_EQ(service.calls(), calls) << c.name << ": get() never asks the service";
  }
}

TEST_F(IceServerCacheTest, RefreshReplacesTheListAndAFailedOneKeepsItAWhile) {
  service.queue({"old", 100s});
  ASSERT_TRUE(block_on(cache.prefetch(kAlice)));
  clock.advance(50s);
  service.queue({std::nullopt, {}});
  // At 50 s of 100 s the list has 25 s of use left, until 75 s. The failed refresh puts the next
  // try at half of that, 12.5 s on: 12 s later is too early and 13 s later is due.
  EXPECT_FALSE(block_on(cache.prefetch(kAlice)));
  EXPECT_EQ(credential_of(block_on(cache.get(kAlice))), "old") << "still usable for 25 s";
  EXPECT_EQ(*cache.refresh_at(), clock.now() + 12500ms) << "tried again well before it stops being handed out";
  clock.advance(12s);
  EXPECT_TRUE(block_on(cache.prefetch(kAlice))) << "not yet";
  EXPECT_EQ(service.calls(), 2);
  clock.advance(1s);
  service.queue({"new", 100s});
  EXPECT_TRUE(block_on(cache.prefetch(kAlice)));
  EXPECT_EQ(credential_of(block_on(cache.get(kAlice))), "new");
  EXPECT_EQ(*cache.refresh_at(), clock.now() + 50s);
}

TEST_F(IceServerCacheTest, FailedPrefetchLeavesTheCallToFetchItself) {
  struct Case {
    const char* name;
    // The second answer is a successful request whose grant has no servers; the prefetch must
    // report it as a failure too.
    FakeService::Answer answer;
  } cases[] = {
      {"request failed", {std::nullopt, 100s}},
      {"nothing left after filtering", {"c", 100s, true}},
  };
  for (const auto& c : cases) {
    IceServerCache fresh{service.fetch(), clock.clock()};
    service.hold();
    service.queue(c.answer);
    const int waiting = service.waiting();
    auto prefetch = start(fresh.prefetch(kAlice));
    ASSERT_TRUE(eventually([&] { return service.waiting() == waiting + 1; })) << c.name;
    auto call = start(fresh.get(kAlice));
    service.release();
    EXPECT_FALSE(prefetch.get()) << c.name;
    EXPECT_FALSE(call.get()) << c.name << ": the waiting call gets nothing and asks itself";
    EXPECT_FALSE(block_on(fresh.get(kAlice))) << c.name;
    EXPECT_FALSE(fresh.refresh_at()) << c.name;
  }
}

TEST_F(IceServerCacheTest, ListIsOnlyHandedOutForItsServiceTokenAndRelayFlag) {
  service.queue({"c", 100s});
  ASSERT_TRUE(block_on(cache.prefetch(kAlice)));
  // Each of these keys differs from kAlice in one field.
  for (const IceServerKey& other : {IceServerKey{"http://svc", "token-b", false}, IceServerKey{"http://other", "token-a", false},
                                    IceServerKey{"http://svc", "token-a", true}}) {
    EXPECT_FALSE(block_on(cache.get(other))) << other.base_url << " " << other.relay_only;
  }
  // A prefetch for another session replaces the list rather than keeping both.
  const IceServerKey bob{"http://svc", "token-b", false};
  service.queue({"b", 100s});
  ASSERT_TRUE(block_on(cache.prefetch(bob)));
  EXPECT_EQ(credential_of(block_on(cache.get(bob))), "b");
  EXPECT_FALSE(block_on(cache.get(kAlice)));
  EXPECT_EQ(service.keys().back(), bob);
}

TEST_F(IceServerCacheTest, SignOutDropsTheListAndWhatARequestInFlightBrings) {
  service.queue({"c", 100s});
  ASSERT_TRUE(block_on(cache.prefetch(kAlice)));
  cache.drop();
  EXPECT_FALSE(block_on(cache.get(kAlice)));
  EXPECT_FALSE(cache.refresh_at());

  service.hold();
  service.queue({"late", 100s});
  const int waiting = service.waiting();
  auto prefetch = start(cache.prefetch(kAlice));
  ASSERT_TRUE(eventually([&] { return service.waiting() == waiting + 1; }));
  cache.drop();
  EXPECT_FALSE(block_on(cache.get(kAlice))) << "a call after sign-out does not wait for the old request";
  // The old request gets its good answer only now, after the drop. Waiting for the task to end
  // makes the checks below see its final effect; its return value does not matter here.
  service.release();
  (void)prefetch.get();
  EXPECT_FALSE(block_on(cache.get(kAlice))) << "the answer to the signed-out session is not kept";
  EXPECT_FALSE(cache.refresh_at());
}

}  // namespace
}  // namespace quillamar::webrtc_util
