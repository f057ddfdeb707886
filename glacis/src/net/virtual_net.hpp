#pragma once
// An in-process network for tests: hosts with given interfaces exchange datagrams through one
// VirtualNetwork with a configurable loss rate (a seeded generator, so runs repeat), latency and a
// drop filter. Time is a FakeClock that moves only when the test calls advance(): timers due by then
// complete (on their own executors), so timeouts are exercised without waiting.
#include <functional>
#include <mutex>

#include "net/net.hpp"
#include "util/async.hpp"

namespace glacis::net {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(MonoTime start = MonoTime{} + std::chrono::hours(1),
                     std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{} +
                                                                          std::chrono::hours(24 * 365 * 50));
  MonoTime now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  asio::awaitable<bool> sleep_until(MonoTime deadline) override;
  // Moves both time lines forward and wakes the sleepers now due.
  void advance(Duration d);
  // Steps only the wall clock (may go backwards): monotonic time is not affected.
  void step_wall(std::chrono::system_clock::duration d);
  // Number of sleeps currently pending (lets a test wait until a task is parked on a timer).
  std::size_t sleepers() const;

 private:
  mutable std::mutex m_;
  util::AsyncCondition cond_{m_};
  MonoTime now_;
  std::chrono::system_clock::time_point wall_;
  std::size_t sleepers_ = 0;
};

struct Datagram {
  SocketAddr from;
  SocketAddr to;
  std::size_t size;
};

class VirtualNetwork : public std::enable_shared_from_this<VirtualNetwork> {
 public:
  // `ex` runs the deliveries; `clock` times latency (and is what every host's Net::clock() answers).
  static std::shared_ptr<VirtualNetwork> create(asio::any_io_executor ex, std::shared_ptr<FakeClock> clock,
                                                std::uint64_t seed = 1);
  // A host: a Net whose interfaces are `ifaces`; it can bind on those addresses, the wildcard
  // addresses and loopback. Addresses must be unique across hosts.
  std::shared_ptr<Net> add_host(std::vector<Interface> ifaces);
  // Probability in [0,1] that a datagram is lost.
  void set_loss(double p);
  // Delivery delay in fake time (0: delivered as soon as the executor runs).
  void set_latency(Clock::Duration d);
  // Return false to drop a datagram (e.g. cut one direction of a path). Called under the network's
  // lock: it must not call back into the network.
  void set_filter(std::function<bool(const Datagram&)> keep);
  // Adds a name for resolve() on every host.
  void add_name(std::string host, IpAddr addr);
  std::size_t delivered() const;
  std::size_t dropped() const;

  struct Impl;
  explicit VirtualNetwork(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace glacis::net
