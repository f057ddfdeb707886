/*
 * Collects the local IP addresses that gathering may use and binds UDP sockets, both through the
 * supplied Net facility. The awaitable address lookup only wraps the synchronous one and never
 * suspends. Range binding walks the ports from a random start and returns the first socket that
 * binds.
 */
#include "agent/interfaces.hpp"

#include <sstream>

#include "rand/rand.hpp"
#include "util/log.hpp"

namespace glacis::gather {

// IPv4 hashes its 32-bit value. IPv6 folds in its 16 bytes one by one, so their order matters, and
// then mixes in the scope id, which is part of address equality too.
std::size_t IpAddrHash::operator()(const net::IpAddr& a) const {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  auto b = a.to_v6().to_bytes();
  std::size_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h ^ a.to_v6().scope_id();
}

namespace {
bool contains(const std::vector<NetworkType>& v, NetworkType t) { return std::find(v.begin(), v.end(), t) != v.end(); }
bool is_loopback(const net::IpAddr& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();  // ::ffff:127.0.0.1 is not loopback here
}
}  // namespace

IpSet local_interface_ips_now(const net::Net& net, const InterfaceFilter& interface_filter, const IpFilter& ip_filter,
                              const std::vector<NetworkType>& network_types, bool include_loopback) {
  // Either transport admits its whole family: Tcp4 alone lets IPv4 addresses through, and an empty
  // list admits nothing.
  const bool want4 = contains(network_types, NetworkType::Udp4) || contains(network_types, NetworkType::Tcp4);
  const bool want6 = contains(network_types, NetworkType::Udp6) || contains(network_types, NetworkType::Tcp6);
  IpSet out;
  for (const auto& iface : net.interfaces()) {
    if (interface_filter && !interface_filter(iface.name)) continue;
    for (const auto& n : iface.addrs) {
      if (is_loopback(n.addr) && !include_loopback) continue;
      if (n.addr.is_v4() ? !want4 : !want6) continue;
      if (ip_filter && !ip_filter(n.addr)) continue;
      out.insert(n.addr);
    }
  }
  return out;
}

boost::asio::awaitable<IpSet> local_interface_ips(std::shared_ptr<net::Net> net, InterfaceFilter interface_filter,
                                                  IpFilter ip_filter, std::vector<NetworkType> network_types,
                                                  bool include_loopback) {
  co_return local_interface_ips_now(*net, interface_filter, ip_filter, network_types, include_loopback);
}

boost::asio::awaitable<IceResult<std::shared_ptr<net::PacketConn>>> bind_udp_in_port_range(
    std::shared_ptr<net::Net> net, std::uint16_t port_max, std::uint16_t port_min, net::SocketAddr local) {
  using R = IceResult<std::shared_ptr<net::PacketConn>>;
  if (local.port() != 0 || (port_min == 0 && port_max == 0)) {
    auto c = net->bind_udp(local);
    if (!c) co_return R(ice_fail(IceError::util(c.error().message())));
    co_return R(*c);
  }
  const std::uint32_t lo = port_min == 0 ? 1 : port_min;
  const std::uint32_t hi = port_max == 0 ? 65535 : port_max;
  if (hi < lo) co_return R(ice_fail(IceErrorKind::ErrPort));
  // For ports 5000 to 5003 and a draw of 10 the start is 5000 + 10 % 4 = 5002, and the order is
  // 5002, 5003, 5000, 5001. The 32-bit arithmetic keeps port + 1 from wrapping at 65535.
  const std::uint32_t start = lo + random_u16() % (hi - lo + 1);
  std::uint32_t port = start;
  // The test comes last because port equals start on entry; a range of one port is thus tried
  // exactly once. Any bind error, not just a busy port, moves on to the next.
  do {
    net::SocketAddr at(local.address(), static_cast<std::uint16_t>(port));
    auto c = net->bind_udp(at);
    if (c) co_return R(*c);
    std::ostringstream os;
    os << at;
    logger("glacis::util")->debug("failed to listen {}: {}", os.str(), c.error().message());
    port = port >= hi ? lo : port + 1;
  } while (port != start);
  co_return R(ice_fail(IceErrorKind::ErrPort));
}

}  // namespace glacis::gather
