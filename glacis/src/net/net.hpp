#pragma once
// The injectable network facility of the ICE agent: packet sockets, name resolution, the machine's
// interfaces and a clock. Two implementations: the system one (real UDP sockets on Asio, getifaddrs,
// the steady clock) and VirtualNetwork (net/virtual_net.hpp: in-process hosts with configurable loss
// and latency and a FakeClock, so timeouts are tested deterministically).
//
// Guarantees:
//  - every PacketConn operation is thread-safe; recv_from may be pending on one task while another
//    sends or closes; close() wakes a pending receive with an error (is_closed() on it is true);
//  - a datagram is delivered whole or not at all; a receive buffer smaller than the datagram gets
//    the first bytes and the datagram's real length is not reported as more than the buffer;
//  - errors are NetError values (an I/O error code passed through, or a text), never exceptions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace glacis::net {

namespace asio = boost::asio;
using IpAddr = asio::ip::address;
// An IP address with a port. For IPv6 the flow information and scope id are 0 unless a link-local
// destination needs the scope.
using SocketAddr = asio::ip::udp::endpoint;

struct NetError {
  std::error_code code;  // set for I/O errors from the system (or the virtual network's imitation)
  std::string text;      // the error's text (for system errors: code.message())
  std::string message() const { return text.empty() ? code.message() : text; }
  bool is_closed() const;  // the socket was closed (locally) while or before the operation ran
  static NetError from(std::error_code ec) { return {ec, ec.message()}; }
  static NetError closed();
  static NetError msg(std::string t) { return {{}, std::move(t)}; }
};

template <class T>
using NetResult = std::expected<T, NetError>;

struct RecvFrom {
  std::size_t size = 0;
  SocketAddr from;
};

// A datagram socket (or a relayed/framed connection that carries whole datagrams).
class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;
  // Fixes the default destination for send()/recv() (UDP connect semantics: datagrams from other
  // sources are then not delivered to recv()).
  virtual asio::awaitable<NetResult<void>> connect(SocketAddr remote);
  // One datagram and its source.
  virtual asio::awaitable<NetResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) = 0;
  // One datagram from the connected peer (recv_from without the source).
  virtual asio::awaitable<NetResult<std::size_t>> recv(std::span<std::uint8_t> buf);
  virtual asio::awaitable<NetResult<std::size_t>> send(std::span<const std::uint8_t> data);
  virtual asio::awaitable<NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) = 0;
  // send_to() done at once on the calling thread, for a connection that can send without waiting
  // (a UDP socket with room in its buffer); none when it would have to wait or cannot send that
  // way (a relayed or framed connection): the caller uses send_to() then. Safe from any thread.
  virtual std::optional<NetResult<std::size_t>> try_send_to(std::span<const std::uint8_t> data, SocketAddr to);
  virtual NetResult<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const;
  // Idempotent; the second close answers the closed error.
  virtual asio::awaitable<NetResult<void>> close() = 0;

 protected:
  mutable std::mutex remote_m_;
  std::optional<SocketAddr> remote_;
};

// A monotonic clock with timers, plus the wall clock (for time stamps shown to others).
class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Completes at or after `deadline` on the clock's time line. Supports per-operation cancellation
  // (for racing with other waits); completes with false when cancelled.
  virtual asio::awaitable<bool> sleep_until(MonoTime deadline) = 0;
  asio::awaitable<bool> sleep_for(Duration d);
};

// The system clock: std::chrono::steady_clock and system_clock, timers on Asio.
std::shared_ptr<Clock> system_clock();

struct IpNet {
  IpAddr addr;
  std::uint8_t prefix_len = 0;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};
struct Interface {
  std::string name;
  std::vector<IpNet> addrs;  // in the order the system reported them
};

enum class IpVersion : std::uint8_t { V4, V6 };

// One network facility per ICE agent; shared by all its gathering steps.
class Net {
 public:
  virtual ~Net() = default;
  // Binds a UDP socket (port 0: the system picks one). The error text says why.
  virtual NetResult<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) = 0;
  // Resolves "host:port" (an IPv6 literal host without brackets; the port is after the last colon)
  // and answers the first address of the wanted version.
  virtual asio::awaitable<NetResult<SocketAddr>> resolve(std::string host_port, IpVersion want) = 0;
  // The interface list taken once when the facility was made; callers get a copy.
  virtual std::vector<Interface> interfaces() const = 0;
  virtual std::shared_ptr<Clock> clock() const = 0;
  virtual asio::any_io_executor executor() const = 0;
};

// Real sockets on `ex`, the system clock, and the interfaces as list_interfaces() reports them now.
std::shared_ptr<Net> make_system_net(asio::any_io_executor ex);

// The machine's interfaces with their addresses and prefix lengths (getifaddrs); interfaces that are
// down are left out, and so are addresses the system marks as duplicate (IPv6 DAD failed).
std::vector<Interface> list_interfaces();

// Splits "host:port" at the last colon; "[v6]:port" brackets are removed. nullopt when malformed.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);
// Parses "1.2.3.4:5" or "[v6]:5" as a socket address; the text says what is wrong otherwise.
NetResult<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace glacis::net
