#pragma once
// Choosing local addresses and binding UDP sockets for gathering, through the agent's Net facility.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "candidate/candidate.hpp"
#include "net/net.hpp"
#include "util/ice_error.hpp"

namespace glacis::gather {

using InterfaceFilter = std::function<bool(const std::string& name)>;  // true: keep
using IpFilter = std::function<bool(const net::IpAddr& ip)>;          // true: keep

struct IpAddrHash {
  std::size_t operator()(const net::IpAddr& a) const;
};
using IpSet = std::unordered_set<net::IpAddr, IpAddrHash>;

// The addresses of the facility's interface list that pass the filters, the families of
// `network_types` and, unless include_loopback, are not loopback (127/8, ::1). Never fails.
boost::asio::awaitable<IpSet> local_interface_ips(std::shared_ptr<net::Net> net, InterfaceFilter interface_filter,
                                                  IpFilter ip_filter, std::vector<NetworkType> network_types,
                                                  bool include_loopback);
// The same, synchronous.
IpSet local_interface_ips_now(const net::Net& net, const InterfaceFilter& interface_filter, const IpFilter& ip_filter,
                              const std::vector<NetworkType>& network_types, bool include_loopback);

// Binds `local` as is when it has a port or no range is set; else tries every port of
// [port_min|1, port_max|65535] once from a random start (debug "failed to listen {}: {}" per busy
// port, target glacis::util). ErrPort for an inverted or exhausted range, Util for a failed bind.
boost::asio::awaitable<IceResult<std::shared_ptr<net::PacketConn>>> bind_udp_in_port_range(
    std::shared_ptr<net::Net> net, std::uint16_t port_max, std::uint16_t port_min, net::SocketAddr local);

}  // namespace glacis::gather
