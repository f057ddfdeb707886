/*
 * Implements the system side of the network facility: UDP sockets, name resolution, the interface
 * list and the clock, plus the default connect behaviour of packet connections and the address
 * parsers. SystemNet opens and binds a socket, then hands it to a UdpConn that owns it. UdpConn
 * starts socket operations under its mutex but waits for them without it, so a close from another
 * thread can get in and abort a pending receive. Socket failures come back as NetError values, and
 * after a local close they are reported as the closed error.
 */
#include "net/net.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glacis::net {

namespace {
// is_closed() compares this code alone, so the text may differ. It is in the generic category
// while to_std() uses the system one, and codes of different categories are never equal: a
// bad-descriptor error that passed through to_std() does not count as closed.
const std::error_code kClosedCode = std::make_error_code(std::errc::bad_file_descriptor);
// Only the number is carried over. In the system category an errno value still compares equal to
// its std::errc condition, such as address_in_use.
std::error_code to_std(const boost::system::error_code& ec) { return std::error_code(ec.value(), std::system_category()); }
}  // namespace

NetError NetError::closed() { return {kClosedCode, "use of closed network connection"}; }
bool NetError::is_closed() const { return code == kClosedCode; }

// ---- PacketConn defaults: connect fixes the destination, recv/send use it.
asio::awaitable<NetResult<void>> PacketConn::connect(SocketAddr remote) {
  // Only the remembered address changes; no kernel connect takes place, which is why recv() has to
  // filter by source itself. Calling it again replaces the peer.
  std::lock_guard lk(remote_m_);
  remote_ = remote;
  co_return NetResult<void>{};
}

std::optional<SocketAddr> PacketConn::remote_addr() const {
  // Returns a copy made under the lock, so the caller can use it while another task connects
  // elsewhere.
  std::lock_guard lk(remote_m_);
  return remote_;
}

asio::awaitable<NetResult<std::size_t>> PacketConn::recv(std::span<std::uint8_t> buf) {
  // A datagram from a stranger is dropped by going round again, and the next one overwrites its
  // bytes in buf. An error ends the loop.
  for (;;) {
    auto r = co_await recv_from(buf);
    if (!r) co_return std::unexpected(r.error());
    // Read after the datagram has arrived, so a connect() made during the wait already applies to
    // it. Without a peer, any source is accepted.
    auto remote = remote_addr();
    if (!remote || *remote == r->from) co_return r->size;  // others' datagrams are not for a connected socket
  }
}

asio::awaitable<NetResult<std::size_t>> PacketConn::send(std::span<const std::uint8_t> data) {
  auto remote = remote_addr();
  if (!remote) co_return std::unexpected(NetError::msg("not connected"));
  co_return co_await send_to(data, *remote);
}

std::optional<NetResult<std::size_t>> PacketConn::try_send_to(std::span<const std::uint8_t>, SocketAddr) {
  return std::nullopt;
}

// An awaitable starts running only when it is awaited, so the duration counts from that moment and
// not from the call. Using now() of this clock keeps it right for a clock whose time is not real.
asio::awaitable<bool> Clock::sleep_for(Duration d) { co_return co_await sleep_until(now() + d); }

// ---- the system clock
namespace {
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<bool> sleep_until(MonoTime deadline) override {
    // The timer lives in the coroutine frame and uses the executor of whoever awaits it, so the
    // clock needs no executor of its own.
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    // as_tuple delivers a cancellation as an error code instead of an exception; it becomes the
    // false result below.
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  // One clock for the process. A function-local static is initialised once even when several
  // threads arrive together.
  static auto c = std::make_shared<SystemClock>();
  return c;
}

// ---- real UDP sockets
namespace {

// The calls on sock_ after construction are made under m_, as are reads and writes of closed_,
// which changes once, from false to true. local_ is set in the constructor and only read
// afterwards, so it needs no lock.
class UdpConn final : public PacketConn {
 public:
  UdpConn(asio::any_io_executor ex, asio::ip::udp::socket s) : ex_(std::move(ex)), sock_(std::move(s)) {
    boost::system::error_code ec;
    // Remembered now, because a closed socket can no longer be asked; local_addr() keeps answering
    // after close().
    auto ep = sock_.local_endpoint(ec);
    if (!ec) local_ = ep;
    sock_.non_blocking(true, ec);  // send_to's direct attempt must never block the thread
  }

  asio::awaitable<NetResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override {
    // Filled in by the operation through a pointer. It sits in this coroutine's frame, which stays
    // in place until the receive completes; the caller must keep buf alive as long.
    SocketAddr from;
    // Through the reactor every time: it tries the socket before it waits, so a datagram already
    // queued is taken at once, and its completion is posted, so a flood cannot hold the thread
    // from its other handlers. A direct read of our own first would only add a second fruitless
    // system call to each datagram of a stream that comes one at a time (a call's packets).
    auto r = co_await locked_op([this, buf, ep = &from](auto h) {
      sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), *ep, std::move(h));
    });
    if (!r) co_return std::unexpected(r.error());
    co_return RecvFrom{*r, from};
  }

  asio::awaitable<NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    // A UDP send nearly always fits the socket buffer: try it at once (the socket is
    // non-blocking) and wait for writability only when the kernel says would_block.
    if (auto done = try_send_to(data, to)) co_return std::move(*done);
    // Reached only when the direct attempt sent nothing, so the datagram does not go out twice.
    // The caller's bytes must stay valid until this completes.
    co_return co_await locked_op([this, data, ep = &to](auto h) {
      sock_.async_send_to(asio::buffer(data.data(), data.size()), *ep, std::move(h));
    });
  }

  std::optional<NetResult<std::size_t>> try_send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    std::lock_guard lk(m_);
    if (closed_) return std::unexpected(NetError::closed());
    boost::system::error_code ec;
    const std::size_t n = sock_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (!ec) return n;
    // A full socket buffer is no failure: the empty optional says that nothing was sent and that
    // waiting may help. Other errors are final, and send_to() passes them on without a second
    // attempt.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return std::unexpected(NetError::from(to_std(ec)));
  }

  NetResult<SocketAddr> local_addr() const override {
    if (!local_) return std::unexpected(NetError::msg("socket has no local address"));
    return *local_;
  }

  asio::awaitable<NetResult<void>> close() override {
    std::lock_guard lk(m_);
    if (closed_) co_return std::unexpected(NetError::closed());
    // Set under the same lock as the close itself, so an operation aborted by it finds the flag in
    // error_of() and reports the closed error instead of a bare abort.
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);  // pending operations complete with operation_aborted
    co_return NetResult<void>{};
  }

 private:
  // Starts a socket operation under the mutex, so that close() on another thread never races the
  // socket object; a closed socket fails at once. (GCC 12: the initiation is a named local, not a
  // temporary inside the co_await.)
  template <class Start>
  asio::awaitable<NetResult<std::size_t>> locked_op(Start start) {
    // The check and the start happen under one lock. A close() therefore comes either before, and
    // the operation fails here, or after, and it aborts an operation that has really started.
    auto init = [this, start](auto handler) mutable {
      std::lock_guard lk(m_);
      if (closed_) {
        // Posted and not called in place: the mutex is held here, and a coroutine resumed on the
        // spot would go on to error_of(), which locks it again.
        asio::post(ex_, [h = std::move(handler)]() mutable { h(asio::error::bad_descriptor, 0); });
        return;
      }
      start(std::move(handler));
    };
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::tuple<boost::system::error_code, std::size_t> res =
        co_await asio::async_initiate<decltype(tok), void(boost::system::error_code, std::size_t)>(std::move(init), tok);
    if (std::get<0>(res)) co_return std::unexpected(error_of(std::get<0>(res)));
    co_return std::get<1>(res);
  }

  // After a local close the real code no longer matters, be it an abort or the bad descriptor
  // posted above. Takes the mutex itself, so it must be called without it.
  NetError error_of(const boost::system::error_code& ec) {
    {
      std::lock_guard lk(m_);
      if (closed_) return NetError::closed();
    }
    return NetError::from(to_std(ec));
  }
  asio::any_io_executor ex_;
  std::mutex m_;
  bool closed_ = false;
  asio::ip::udp::socket sock_;
  std::optional<SocketAddr> local_;
};

class SystemNet final : public Net {
 public:
  explicit SystemNet(asio::any_io_executor ex) : ex_(std::move(ex)), ifaces_(list_interfaces()) {}

  NetResult<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) override {
    asio::ip::udp::socket s(ex_);
    boost::system::error_code ec;
    s.open(local.protocol(), ec);
    // Skipped when the open failed, so ec still holds the first error. On either failure the local
    // socket object closes itself on return.
    if (!ec) s.bind(local, ec);
    if (ec) {
      std::ostringstream os;
      os << "listen udp " << local << ": " << ec.message();
      return std::unexpected(NetError{to_std(ec), os.str()});
    }
    return std::make_shared<UdpConn>(ex_, std::move(s));
  }

  asio::awaitable<NetResult<SocketAddr>> resolve(std::string host_port, IpVersion want) override {
    // The last colon divides the text, so "fd00::9:3478" gives the host fd00::9 and the port 3478.
    auto hp = split_host_port(host_port);
    if (!hp) co_return std::unexpected(NetError::msg("invalid address " + host_port));
    asio::ip::udp::resolver r(ex_);
    auto [ec, results] = co_await r.async_resolve(hp->first, std::to_string(hp->second),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(NetError{to_std(ec), "resolve " + host_port + ": " + ec.message()});
    for (const auto& e : results) {
      auto ep = e.endpoint();
      // One test for both versions: when V6 is wanted the left side is false, which matches an
      // address that is not IPv4. The first match in the resolver's order wins.
      if ((want == IpVersion::V4) == ep.address().is_v4()) co_return ep;
    }
    co_return std::unexpected(NetError::msg("no address of the wanted IP version for " + host_port));
  }

  std::vector<Interface> interfaces() const override { return ifaces_; }
  std::shared_ptr<Clock> clock() const override { return system_clock(); }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<Interface> ifaces_;
};

std::uint8_t prefix_of(const std::uint8_t* mask, std::size_t n) {
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      if (!(mask[i] & (1 << b))) return bits;
      ++bits;
    }
  return bits;
}

// IPv6 addresses whose duplicate address detection failed (flag IFA_F_DADFAILED = 0x08).
std::set<std::string> dad_failed_v6() {
  std::set<std::string> out;
  std::ifstream f("/proc/net/if_inet6");
  std::string hex, idx, plen, scope, flags, name;
  // Each line has six fields, the address first as 32 hex digits without colons. If the file
  // cannot be opened, the loop does not run and no address is left out.
  while (f >> hex >> idx >> plen >> scope >> flags >> name) {
    if (std::stoul(flags, nullptr, 16) & 0x08) out.insert(hex);
  }
  return out;
}

}  // namespace

std::shared_ptr<Net> make_system_net(asio::any_io_executor ex) { return std::make_shared<SystemNet>(std::move(ex)); }

std::vector<Interface> list_interfaces() {
  std::vector<Interface> out;
  ifaddrs* head = nullptr;
  // A failed query gives an empty list, which callers cannot tell from a machine without
  // interfaces.
  if (getifaddrs(&head) != 0) return out;
  const auto dad = dad_failed_v6();
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name || !(a->ifa_flags & IFF_UP)) continue;
    // getifaddrs reports one entry per address, so the same interface turns up several times.
    // Entries are gathered by name, in order of first appearance.
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(Interface{a->ifa_name, {}});
      // push_back may move the elements, so the iterator is taken anew.
      it = std::prev(out.end());
    }
    // An interface that is up but has no address stays in the list with an empty addrs.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // The system stores the address in network byte order, while this constructor takes a number
      // in host order.
      asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
      // Without a netmask the address counts as a single host; the IPv6 branch does the same with
      // 128.
      std::uint8_t plen = 32;
      if (a->ifa_netmask)
        plen = prefix_of(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      it->addrs.push_back(IpNet{v4, plen});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      std::string hex;
      static constexpr char hx[] = "0123456789abcdef";
      // High half of each byte first, in lower case, to match the form of the set: ::1 becomes 31
      // zeros and a 1.
      for (auto c : b) { hex.push_back(hx[c >> 4]); hex.push_back(hx[c & 15]); }
      if (dad.count(hex)) continue;
      // The scope id is kept because a link-local address is ambiguous without its interface.
      asio::ip::address_v6 v6(b, sin6->sin6_scope_id);
      std::uint8_t plen = 128;
      if (a->ifa_netmask)
        plen = prefix_of(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
      it->addrs.push_back(IpNet{v6, plen});
    }
  }
  freeifaddrs(head);
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow. Leading zeros
  // count as digits: "00080" is 80, "000080" is refused.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(p)};
}

NetResult<SocketAddr> parse_socket_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(NetError::msg("invalid socket address syntax"));
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // make_address takes literals only, so a host name is refused here without a lookup.
  auto ip = asio::ip::make_address(std::string(host), ec);
  // An IPv6 address needs its brackets, an IPv4 address must not have them.
  if (ec || ip.is_v6() != bracketed) return std::unexpected(NetError::msg("invalid socket address syntax"));
  // Run on the whole text again for its port checks; the host it returns is not needed.
  auto hp = split_host_port(text);
  if (!hp) return std::unexpected(NetError::msg("invalid socket address syntax"));
  return SocketAddr(ip, hp->second);
}

}  // namespace glacis::net
