/*
 * Simulates UDP between hosts in one process, on a clock moved by hand. Hosts and sockets share
 * one Impl, which lists the sockets weakly. A send picks the source address, applies loss and the
 * filter, finds the first matching socket and queues a copy on it, at once or from a spawned task
 * that sleeps on the fake clock; a receive takes it from that queue. With a positive latency
 * nothing arrives until advance() is called. Where both locks are needed, the network's is taken
 * before a socket's.
 */
#include "net/virtual_net.hpp"

#include <map>
#include <random>

#include "util/spawn.hpp"

namespace glacis::net {

// ---- FakeClock
FakeClock::FakeClock(MonoTime start, std::chrono::system_clock::time_point wall_start) : now_(start), wall_(wall_start) {}

Clock::MonoTime FakeClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}
std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lk(m_);
  return wall_;
}
// Parks the caller until advance() carries now_ to the deadline. A deadline already reached
// returns true at once and is not counted as a sleeper.
asio::awaitable<bool> FakeClock::sleep_until(MonoTime deadline) {
  {
    std::lock_guard lk(m_);
    if (now_ >= deadline) co_return true;
    ++sleepers_;
  }
  // The predicate decides, not the wake-up: with 5 s left, an advance() of 3 s leaves the sleep
  // pending.
  bool ok = co_await cond_.wait([this, deadline] { return now_ >= deadline; });
  {
    std::lock_guard lk(m_);
    --sleepers_;
  }
  co_return ok;
}
void FakeClock::advance(Duration d) {
  {
    std::lock_guard lk(m_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cond_.notify_all();
}
// No notify is needed: sleeps compare against now_, which stays put.
void FakeClock::step_wall(std::chrono::system_clock::duration d) {
  std::lock_guard lk(m_);
  wall_ += d;
}
std::size_t FakeClock::sleepers() const {
  std::lock_guard lk(m_);
  return sleepers_;
}

// ---- the virtual network
namespace {
const std::error_code kInUse = std::make_error_code(std::errc::address_in_use);
const std::error_code kNotAvail = std::make_error_code(std::errc::address_not_available);
}  // namespace

class VConn;
class VHost;

// State shared by the hosts and sockets of one network. m guards all of it except ex and clock,
// which create() sets before the object is shared.
struct VirtualNetwork::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<FakeClock> clock;
  std::mutex m;
  std::mt19937_64 rng;
  double loss = 0;
  Clock::Duration latency{0};
  std::function<bool(const Datagram&)> filter;
  std::map<std::string, IpAddr> names;
  // Weak, so the list does not keep a socket alive; whoever walks it must lock each entry and skip
  // it when that fails.
  std::vector<std::weak_ptr<VConn>> conns;
  std::size_t delivered = 0, dropped = 0;
};

class VConn final : public PacketConn {
 public:
  VConn(std::shared_ptr<VirtualNetwork::Impl> net, std::shared_ptr<const VHost> host, SocketAddr local)
      : net_(std::move(net)), host_(std::move(host)), local_(local) {}

  // The closed flag is tested before the result, so a receive ended by close() reports closed and
  // another failure reports cancellation. A datagram larger than buf is cut: 1500 bytes into a
  // 1200-byte buffer return 1200, and the rest is lost.
  asio::awaitable<NetResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override {
    auto got = co_await util::receive(queue_);
    if (is_closed()) co_return std::unexpected(NetError::closed());
    if (!got) co_return std::unexpected(NetError::from(std::make_error_code(std::errc::operation_canceled)));
    auto [data, from] = std::move(*got);
    const std::size_t n = std::min(buf.size(), data.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return RecvFrom{n, from};
  }

  asio::awaitable<NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    co_return send_now(data, to);
  }
  // A virtual datagram never waits for room.
  std::optional<NetResult<std::size_t>> try_send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    return send_now(data, to);
  }
  NetResult<std::size_t> send_now(std::span<const std::uint8_t> data, SocketAddr to);

  NetResult<SocketAddr> local_addr() const override { return local_; }

  // Sets the flag before closing the queue, so a receive woken by that finds is_closed() true. A
  // second close returns the closed error.
  asio::awaitable<NetResult<void>> close() override {
    {
      std::lock_guard lk(m_);
      if (closed_) co_return std::unexpected(NetError::closed());
      closed_ = true;
    }
    queue_.close();  // drops what is queued and ends a waiting receive
    co_return NetResult<void>{};
  }

  // Refused once closed (the channel is closed then too).
  void deliver(std::vector<std::uint8_t> data, SocketAddr from) {
    util::try_send(queue_, Arrival(std::move(data), from));
  }
  bool is_closed() {
    std::lock_guard lk(m_);
    return closed_;
  }
  const VHost* host() const { return host_.get(); }
  const SocketAddr& local() const { return local_; }

 private:
  std::shared_ptr<VirtualNetwork::Impl> net_;
  std::shared_ptr<const VHost> host_;
  SocketAddr local_;
  std::mutex m_;
  bool closed_ = false;
  // The datagrams that came and were not read yet; only memory bounds them.
  using Arrival = std::pair<std::vector<std::uint8_t>, SocketAddr>;
  util::Channel<Arrival> queue_{util::channel_home(), util::UNBOUNDED};
};

class VHost final : public Net, public std::enable_shared_from_this<VHost> {
 public:
  VHost(std::shared_ptr<VirtualNetwork::Impl> net, std::vector<Interface> ifaces)
      : net_(std::move(net)), ifaces_(std::move(ifaces)) {}

  // Loopback counts as owned by every host, so send_now() has to compare hosts itself to keep
  // loopback traffic local.
  bool owns(const IpAddr& ip) const {
    if (ip.is_loopback()) return true;
    for (const auto& i : ifaces_)
      for (const auto& a : i.addrs)
        if (a.addr == ip) return true;
    return false;
  }
  // The source address a socket bound on `bound` uses towards `to`.
  IpAddr source_for(const IpAddr& bound, const IpAddr& to) const {
    if (!bound.is_unspecified()) return bound;
    if (to.is_loopback()) return to.is_v4() ? IpAddr(asio::ip::address_v4::loopback()) : IpAddr(asio::ip::address_v6::loopback());
    // The first non-loopback address of the right family wins, in the order the interfaces were
    // given. With none, the unspecified address itself is returned.
    for (const auto& i : ifaces_)
      for (const auto& a : i.addrs)
        if (a.addr.is_v4() == to.is_v4() && !a.addr.is_loopback()) return a.addr;
    return bound;
  }

  NetResult<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) override {
    if (!local.address().is_unspecified() && !owns(local.address()))
      return std::unexpected(NetError{kNotAvail, "listen udp: cannot assign requested address"});
    // Held to the end so that the port check and the registration are one step; two concurrent
    // binds could otherwise both get the same port.
    std::lock_guard lk(net_->m);
    // A clash is an open socket on this host with the same port and family, where the addresses
    // are equal or either is unspecified. Different hosts may share a port, and a closed socket
    // gives up its port even while the object still exists.
    auto clashes = [&](std::uint16_t port) {
      for (auto& w : net_->conns) {
        auto c = w.lock();
        if (!c || c->is_closed() || c->host() != this || c->local().port() != port) continue;
        if (c->local().address().is_v4() != local.address().is_v4()) continue;
        const auto& a = c->local().address();
        if (a.is_unspecified() || local.address().is_unspecified() || a == local.address()) return true;
      }
      return false;
    };
    std::uint16_t port = local.port();
    if (port == 0) {  // ephemeral range 49152-65535, round robin
      // Tries each of the 16384 ports at most once, starting from next_port_. At next_port_ 16383
      // the first try is 65535; if it is free, next_port_ becomes (16383 + 1) % 16384 = 0 and the
      // next search starts at 49152.
      for (std::uint32_t tries = 0; tries < 16384 && port == 0; ++tries) {
        auto p = static_cast<std::uint16_t>(49152 + (next_port_ + tries) % 16384);
        if (!clashes(p)) port = p;
      }
      if (port == 0) return std::unexpected(NetError{kInUse, "listen udp: no free port"});
      next_port_ = static_cast<std::uint16_t>((port - 49152 + 1) % 16384);
    } else if (clashes(port)) {
      return std::unexpected(NetError{kInUse, "listen udp: address already in use"});
    }
    auto c = std::make_shared<VConn>(net_, shared_from_this(), SocketAddr(local.address(), port));
    std::erase_if(net_->conns, [](auto& w) { return w.expired(); });
    net_->conns.push_back(c);
    return std::shared_ptr<PacketConn>(c);
  }

  // The name table is consulted only when the host does not parse as an IP literal. A name holds a
  // single address, so asking for the other family fails.
  asio::awaitable<NetResult<SocketAddr>> resolve(std::string host_port, IpVersion want) override {
    auto hp = split_host_port(host_port);
    if (!hp) co_return std::unexpected(NetError::msg("invalid address " + host_port));
    boost::system::error_code ec;
    IpAddr ip = asio::ip::make_address(hp->first, ec);
    if (ec) {
      std::lock_guard lk(net_->m);
      auto it = net_->names.find(hp->first);
      if (it == net_->names.end()) co_return std::unexpected(NetError::msg("resolve " + host_port + ": host not found"));
      ip = it->second;
    }
    if ((want == IpVersion::V4) != ip.is_v4())
      co_return std::unexpected(NetError::msg("no address of the wanted IP version for " + host_port));
    co_return SocketAddr(ip, hp->second);
  }

  std::vector<Interface> interfaces() const override { return ifaces_; }
  std::shared_ptr<Clock> clock() const override { return net_->clock; }
  asio::any_io_executor executor() const override { return net_->ex; }

 private:
  std::shared_ptr<VirtualNetwork::Impl> net_;
  std::vector<Interface> ifaces_;
  std::uint16_t next_port_ = 0;  // guarded by Impl::m
};

namespace {
// Holds the socket weakly, so a datagram in flight does not keep it alive; if the socket is gone
// by then, the datagram vanishes.
asio::awaitable<void> deliver_later(std::shared_ptr<FakeClock> clock, Clock::MonoTime at, std::weak_ptr<VConn> dst,
                                    std::vector<std::uint8_t> data, SocketAddr from) {
  co_await clock->sleep_until(at);
  if (auto c = dst.lock()) c->deliver(std::move(data), from);
}
}  // namespace

NetResult<std::size_t> VConn::send_now(std::span<const std::uint8_t> data, SocketAddr to) {
  if (is_closed()) return std::unexpected(NetError::closed());
  const SocketAddr from(host_->source_for(local_.address(), to.address()), local_.port());
  std::shared_ptr<VConn> dst;
  Clock::Duration latency{0};
  {
    std::lock_guard lk(net_->m);
    const Datagram d{from, to, data.size()};
    // The draw lies in [0, 1), so a loss of 1 drops everything and 0.25 about a quarter. At 0
    // nothing is drawn, so lossless sends do not shift a seeded sequence.
    bool drop = net_->loss > 0 && std::uniform_real_distribution<double>(0, 1)(net_->rng) < net_->loss;
    if (!drop && net_->filter && !net_->filter(d)) drop = true;
    if (!drop) {
      for (auto& w : net_->conns) {
        auto c = w.lock();
        if (!c || c->is_closed() || c->local().port() != to.port()) continue;
        const auto& a = c->local().address();
        const bool loop = to.address().is_loopback();
        if (loop && c->host() != host_.get()) continue;  // loopback stays on the host
        // Matches the exact address, or a wildcard socket of the same family whose host owns the
        // target; the earliest bound wins.
        if (a == to.address() ||
            (a.is_unspecified() && a.is_v4() == to.address().is_v4() && c->host()->owns(to.address()))) {
          dst = c;
          break;
        }
      }
    }
    // Counted at send time: a datagram with no matching socket is dropped, and a delayed one is
    // delivered before it arrives.
    if (dst) ++net_->delivered;
    else ++net_->dropped;
    latency = net_->latency;
  }
  if (dst) {
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    // The due time is fixed when sending, so a later set_latency() does not move datagrams already
    // in flight.
    if (latency == Clock::Duration::zero()) dst->deliver(std::move(copy), from);
    else util::spawn(net_->ex, deliver_later(net_->clock, net_->clock->now() + latency, dst, std::move(copy), from), "virtual delivery");
  }
  return data.size();  // a datagram's loss is not the sender's error
}

std::shared_ptr<VirtualNetwork> VirtualNetwork::create(asio::any_io_executor ex, std::shared_ptr<FakeClock> clock,
                                                       std::uint64_t seed) {
  auto impl = std::make_shared<Impl>();
  impl->ex = std::move(ex);
  impl->clock = std::move(clock);
  impl->rng.seed(seed);
  return std::make_shared<VirtualNetwork>(std::move(impl));
}

std::shared_ptr<Net> VirtualNetwork::add_host(std::vector<Interface> ifaces) {
  return std::make_shared<VHost>(impl_, std::move(ifaces));
}
void VirtualNetwork::set_loss(double p) { std::lock_guard lk(impl_->m); impl_->loss = p; }
void VirtualNetwork::set_latency(Clock::Duration d) { std::lock_guard lk(impl_->m); impl_->latency = d; }
void VirtualNetwork::set_filter(std::function<bool(const Datagram&)> keep) { std::lock_guard lk(impl_->m); impl_->filter = std::move(keep); }
// Adding a name again replaces its address.
void VirtualNetwork::add_name(std::string host, IpAddr addr) { std::lock_guard lk(impl_->m); impl_->names[std::move(host)] = addr; }
std::size_t VirtualNetwork::delivered() const { std::lock_guard lk(impl_->m); return impl_->delivered; }
std::size_t VirtualNetwork::dropped() const { std::lock_guard lk(impl_->m); return impl_->dropped; }

}  // namespace glacis::net
