#pragma once
// Test support: two agents on an in-process virtual network driven by a fake clock, so every
// timing (check pace, request expiry, disconnected/failed limits) is exercised without waiting.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/io_context.hpp>

#include "agent/agent.hpp"
#include "net/virtual_net.hpp"
#include "util/test_spawn.hpp"

namespace glacis::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::awaitable<bool> as_bool(asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return true;
}

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(aw);
}

struct Harness {
  Harness() {
    // GLACIS_TEST_LOG=trace shows the agents' log while debugging a test.
    if (const char* lvl = std::getenv("GLACIS_TEST_LOG")) spdlog::set_level(spdlog::level::from_str(lvl));
  }
  asio::io_context ioc;
  std::shared_ptr<net::FakeClock> clock = std::make_shared<net::FakeClock>();
  std::shared_ptr<net::VirtualNetwork> vnet = net::VirtualNetwork::create(ioc.get_executor(), clock);

  // Runs every ready handler.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      ioc.restart();
      if (ioc.poll() == 0) break;
    }
  }
  // Moves fake time forward in steps, letting every task run after each step.
  void advance(Duration total, Duration step = 10ms) {
    for (Duration t{}; t < total; t += step) {
      clock->advance(step);
      settle();
    }
    settle();
  }
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ioc, store_result(std::move(aw), out), ::glacis::test_support::fail_on_exception());
    settle();
    return out;
  }
  // Runs `aw`, advancing fake time (up to `limit`) while it is not done.
  template <class T>
  T run(asio::awaitable<T> aw, Duration limit = 60s) {
    auto out = spawn(std::move(aw));
    for (Duration t{}; !out->has_value() && t < limit; t += 10ms) {
      clock->advance(10ms);
      settle();
    }
    if (!out->has_value()) throw std::runtime_error("did not complete in fake time");
    return std::move(**out);
  }
  void run_void(asio::awaitable<void> aw, Duration limit = 60s) { run(as_bool(std::move(aw)), limit); }
  template <class Pred>
  bool advance_until(Pred pred, Duration limit = 60s) {
    for (Duration t{}; t < limit; t += 10ms) {
      if (pred()) return true;
      clock->advance(10ms);
      settle();
    }
    return pred();
  }
};

struct Peer {
  std::shared_ptr<IceAgent> agent;
  std::vector<CandidatePtr> candidates;
  std::vector<ConnectionState> states;
  bool gathering_done = false;
  std::shared_ptr<net::Net> net;
};

inline asio::awaitable<void> record_state(Peer* p, ConnectionState s) {
  p->states.push_back(s);
  co_return;
}
inline asio::awaitable<void> record_candidate(Peer* p, CandidateMsg c) {
  if (c) p->candidates.push_back(*c);
  else p->gathering_done = true;
  co_return;
}

inline IceAgentConfig virtual_config(Harness& h, const std::shared_ptr<net::Net>& n) {
  IceAgentConfig cfg;
  cfg.executor = h.ioc.get_executor();
  cfg.net = n;
  cfg.mdns_mode = MulticastDnsMode::Disabled;
  return cfg;
}

inline std::shared_ptr<net::Net> virtual_host(Harness& h, const char* ip) {
  return h.vnet->add_host({net::Interface{"eth0", {net::IpNet{net::IpAddr(asio::ip::make_address(ip)), 24}}}});
}

// Creates the agent, installs recording handlers and gathers.
inline std::unique_ptr<Peer> make_peer(Harness& h, IceAgentConfig cfg) {
  auto p = std::make_unique<Peer>();
  p->net = cfg.net;
  auto made = h.run(create_ice_agent(std::move(cfg)));
  if (!made) throw std::runtime_error("create_ice_agent: " + made.error().display());
  p->agent = *made;
  Peer* raw = p.get();
  p->agent->on_connection_state_change([raw](ConnectionState s) { return record_state(raw, s); });
  p->agent->on_candidate([raw](CandidateMsg c) { return record_candidate(raw, std::move(c)); });
  if (auto r = p->agent->gather_candidates(); !r) throw std::runtime_error("gather: " + r.error().display());
  h.advance_until([raw] { return raw->gathering_done; }, 5s);
  return p;
}

// Hands every local candidate of `from` to `to` through the candidate line, as signaling would.
inline void exchange_candidates(const Peer& from, const Peer& to) {
  for (auto& c : from.candidates) {
    auto parsed = parse_candidate_line(c->format_candidate_line());
    if (!parsed) throw std::runtime_error("parse: " + parsed.error().display());
    to.agent->accept_remote_candidate(*parsed);
  }
}

}  // namespace glacis::testing
