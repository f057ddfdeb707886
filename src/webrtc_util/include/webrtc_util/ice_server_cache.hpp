#pragma once
// TURN credentials fetched ahead of the call: at sign-in (and whenever the runtime configuration
// is handed over with a session held) the ICE server list is asked for once and kept, asked for
// again when half of its lifetime has passed and handed out until three quarters have, so that a call or voice channel that starts
// finds it ready. A call that starts while that request is in flight waits for the same request;
// with nothing kept (the request failed, or nobody signed in yet) the call asks for its own list as
// before. Signing out drops what is kept. The credential is a secret: it stays in memory and never
// reaches a log line.
//
// Who runs what: any runtime worker may ask, prefetch or drop at the same time; the state sits
// under one short mutex, never held across a request; waiters of a request in flight wait on its
// wake-up, which closes once the request has ended.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <glacis/util/channel.hpp>

#include "base/result.hpp"
#include "webrtc_util/ice_servers.hpp"

namespace quillamar::webrtc_util {

using glacis::util::Wake;

// Whose list it is: the service base URL (no trailing "/"), the session token and the relay flag
// of the request. A list is only ever handed out for the same three.
struct IceServerKey {
  std::string base_url;
  std::string token;
  bool relay_only = false;
  friend bool operator==(const IceServerKey&, const IceServerKey&) = default;
};

class IceServerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<boost::asio::awaitable<Result<TurnGrant>>(IceServerKey)>;

  // Without an answer's lifetime the list is taken to last this long.
  static constexpr std::chrono::seconds kDefaultLifetime{600};

  IceServerCache(Fetch fetch, Clock clock);

  // The kept list for `key` while it is usable (until three quarters of its lifetime), or the outcome of the prefetch in flight for `key`
  // (awaited); none when neither (the caller then asks for its own).
  boost::asio::awaitable<std::optional<IceConfig>> get(IceServerKey key);

  // Asks for the list of `key` unless it is fresh or already being asked for, and answers once
  // that request (or the one in flight) has ended: true when a fresh list is kept.
  boost::asio::awaitable<bool> prefetch(IceServerKey key);

  // Forgets the kept list; a request in flight still ends, but what it brings is not kept.
  void drop();

  // When the kept list should be asked for again (half its lifetime); none when nothing is kept.
  std::optional<std::chrono::steady_clock::time_point> refresh_at() const;

  // Requests made so far (prefetches that were not shared).
  uint64_t requests() const;

 private:
  struct Flight {
    explicit Flight(IceServerKey k);
    IceServerKey key;
    std::shared_ptr<Wake> done;
    std::optional<IceConfig> outcome;  // set before `done` closes; none: the request failed
    uint64_t generation = 0;
  };
  struct Kept {
    IceServerKey key;
    IceConfig config;
    std::chrono::steady_clock::time_point refresh_at;    // half the lifetime
    std::chrono::steady_clock::time_point usable_until;  // three quarters: then a call asks itself
  };

  std::shared_ptr<Flight> join_or_start(const IceServerKey& key, bool start, bool& started);
  boost::asio::awaitable<void> run(std::shared_ptr<Flight> f);
  static boost::asio::awaitable<std::optional<IceConfig>> wait(std::shared_ptr<Flight> f);

  Fetch fetch_;
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<Kept> kept_;
  std::shared_ptr<Flight> flight_;
  uint64_t generation_ = 0;
  uint64_t requests_ = 0;
};

// The process's cache, asking the service with request_turn_grant.
IceServerCache& ice_server_cache();

// The hooks below do nothing until the application switches them on at start-up (so that a
// component driving the commands on its own makes only the requests it asks for); switching
// them off drops what is kept.
void enable_ice_server_prefetch(bool on);

// Prefetch hooks. After a sign-in or a runtime configuration hand-over: with an auth URL, a
// session and a relay policy that asks the service, fetch now (in the background) and again
// whenever half of the list's lifetime has passed. After a sign-out: drop the list and stop the
// refreshes.
void prefetch_ice_servers();
void drop_prefetched_ice_servers();

// The key of the current runtime configuration and session for `relay_only`; none when either
// the auth URL or the session is missing.
std::optional<IceServerKey> current_ice_server_key(bool relay_only);

}  // namespace quillamar::webrtc_util
