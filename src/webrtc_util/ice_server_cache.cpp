#include "webrtc_util/ice_server_cache.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app_state/runtime_config.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "session_state/auth_session.hpp"
#include "webrtc_util/webrtc_util.hpp"

namespace quillamar::webrtc_util {
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A lifetime the service gives beyond this is taken as this (and a time point never overflows).
constexpr std::chrono::seconds kMaxLifetime{7 * 24 * 3600};
// A refresh that failed is tried again this much later (the list kept meanwhile stays in use
// while it is fresh; without one, calls ask for their own).
constexpr std::chrono::seconds kRetryAfterFailure{30};

auto log() { return logger(kLogTarget); }

}  // namespace

IceServerCache::Flight::Flight(IceServerKey k)
    : key(std::move(k)), done(std::make_shared<Wake>(runtime_executor())) {}

IceServerCache::IceServerCache(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

std::shared_ptr<IceServerCache::Flight> IceServerCache::join_or_start(const IceServerKey& key, bool start,
                                                                     bool& started) {
  started = false;
  std::lock_guard lk(mu_);
  if (flight_ && flight_->key == key) return flight_;
  if (!start) return nullptr;
  flight_ = std::make_shared<Flight>(key);
  flight_->generation = generation_;
  ++requests_;
  started = true;
  return flight_;
}

asio::awaitable<void> IceServerCache::run(std::shared_ptr<Flight> f) {
  auto pending = fetch_(f->key);
  Result<TurnGrant> got = co_await std::move(pending);
  std::optional<IceConfig> outcome;
  if (!got) {
    log()->warn("[TURN] išankstinis ICE serverių gavimas nepavyko ({}); skambutis juos gaus pats", got.error());
  } else if (got->config.ice_servers.empty()) {
    log()->warn("[TURN] išankstinis ICE serverių gavimas: po filtravimo neliko URL; skambutis juos gaus pats");
  } else {
    outcome = std::move(got->config);
  }
  {
    std::lock_guard lk(mu_);
    const auto now = clock_();
    if (outcome && f->generation == generation_) {
      const auto lifetime = std::clamp(got->ttl.value_or(kDefaultLifetime), std::chrono::seconds(1), kMaxLifetime);
      kept_ = Kept{f->key, *outcome, now + lifetime / 2, now + lifetime * 3 / 4};
    } else if (!outcome && kept_ && kept_->key == f->key) {
      // A list still usable stays in use; ask again a little later, and while it is still handed out.
      const auto left = kept_->usable_until > now ? kept_->usable_until - now : std::chrono::steady_clock::duration::zero();
      kept_->refresh_at = now + std::min<std::chrono::steady_clock::duration>(kRetryAfterFailure, left / 2);
    }
    if (flight_ == f) flight_.reset();
    f->outcome = std::move(outcome);
  }
  f->done->close();
}

asio::awaitable<std::optional<IceConfig>> IceServerCache::wait(std::shared_ptr<Flight> f) {
  co_await f->done->wait();
  co_return f->outcome;  // written before the wake-up closed, read only after
}

asio::awaitable<std::optional<IceConfig>> IceServerCache::get(IceServerKey key) {
  {
    std::lock_guard lk(mu_);
    // A list past its refresh point still has a quarter of its lifetime or more left, and the
    // refresh is under way or due; the call takes it rather than waiting for a request.
    if (kept_ && kept_->key == key && clock_() < kept_->usable_until) co_return kept_->config;
  }
  bool started = false;
  auto f = join_or_start(key, false, started);
  if (!f) co_return std::nullopt;
  co_return co_await wait(std::move(f));
}

asio::awaitable<bool> IceServerCache::prefetch(IceServerKey key) {
  {
    std::lock_guard lk(mu_);
    if (kept_ && kept_->key == key && clock_() < kept_->refresh_at) co_return true;
    if (kept_ && !(kept_->key == key)) kept_.reset();  // another session or service: never handed out
  }
  bool started = false;
  auto f = join_or_start(key, true, started);
  if (started) co_await run(f);
  else co_await f->done->wait();
  co_return f->outcome.has_value();
}

void IceServerCache::drop() {
  std::lock_guard lk(mu_);
  kept_.reset();
  ++generation_;
  flight_.reset();  // its waiters still get its outcome; a new get() does not join it
}

std::optional<SteadyClock::time_point> IceServerCache::refresh_at() const {
  std::lock_guard lk(mu_);
  if (!kept_) return std::nullopt;
  return kept_->refresh_at;
}

uint64_t IceServerCache::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// ---- the process's cache and its refresh task ---------------------------------------------------

namespace {

asio::awaitable<Result<TurnGrant>> request_for(IceServerKey key) {
  return request_turn_grant(std::move(key.base_url), std::move(key.token), key.relay_only);
}

// The one refresh task: each hook ends the one before (its timer is cancelled on its strand)
// and may start a new one.
struct Refresher {
  std::mutex mu;
  uint64_t epoch = 0;
  std::shared_ptr<asio::steady_timer> timer;
};
Refresher& refresher() {
  static Refresher r;
  return r;
}

// Ends the running task; answers the epoch a new task runs under.
uint64_t stop_refresher(std::shared_ptr<asio::steady_timer> next) {
  auto& r = refresher();
  std::lock_guard lk(r.mu);
  if (auto t = std::exchange(r.timer, std::move(next))) asio::post(t->get_executor(), [t] { t->cancel(); });
  return ++r.epoch;
}

bool current_epoch(uint64_t epoch) {
  auto& r = refresher();
  std::lock_guard lk(r.mu);
  return r.epoch == epoch;
}

asio::awaitable<void> keep_fresh(std::shared_ptr<asio::steady_timer> timer, uint64_t epoch, bool relay_only) {
  auto& cache = ice_server_cache();
  while (current_epoch(epoch)) {
    auto key = current_ice_server_key(relay_only);
    if (!key) co_return;
    const bool kept = co_await cache.prefetch(std::move(*key));
    if (!current_epoch(epoch)) co_return;
    auto at = cache.refresh_at();
    timer->expires_at(at ? *at : SteadyClock::now() + kRetryAfterFailure);
    if (kept) {
      log()->debug("[TURN] ICE serveriai gauti iš anksto; atnaujinami po {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(timer->expiry() - SteadyClock::now()).count());
    }
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: a later hook took over
  }
}

}  // namespace

IceServerCache& ice_server_cache() {
  static IceServerCache cache(&request_for, [] { return SteadyClock::now(); });
  return cache;
}

std::optional<IceServerKey> current_ice_server_key(bool relay_only) {
  std::string base(trim_trailing_slashes(runtime_config_snapshot().auth_url));
  if (base.empty()) return std::nullopt;
  auto s = auth_session_snapshot();
  if (!s) return std::nullopt;
  return IceServerKey{std::move(base), std::move(s->token), relay_only};
}

namespace {
std::atomic<bool> g_prefetch_on{false};
}  // namespace

void enable_ice_server_prefetch(bool on) {
  g_prefetch_on.store(on);
  if (!on) drop_prefetched_ice_servers();
}

void prefetch_ice_servers() {
  if (!g_prefetch_on.load()) return;
  const auto cfg = runtime_config_snapshot();
  if (cfg.p2p_stun_only || !current_ice_server_key(cfg.p2p_relay_only)) {
    (void)stop_refresher(nullptr);
    return;
  }
  auto strand = asio::make_strand(runtime_executor());
  auto timer = std::make_shared<asio::steady_timer>(strand);
  const uint64_t epoch = stop_refresher(timer);
  spawn(strand, keep_fresh(timer, epoch, cfg.p2p_relay_only), kLogTarget);
}

void drop_prefetched_ice_servers() {
  (void)stop_refresher(nullptr);
  ice_server_cache().drop();
}

}  // namespace quillamar::webrtc_util
