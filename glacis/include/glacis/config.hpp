#pragma once
// IceAgentConfig: the one record an agent is made from. Absent optional values take the defaults
// below at creation; present values are used unchanged, zero included (check_interval excepted:
// zero means 200 ms).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <glacis/candidate.hpp>
#include <glacis/error.hpp>
#include <glacis/url.hpp>

namespace glacis {

namespace net {
class Net;  // the network facility (sockets, interfaces, clock); tests inject a virtual one
}

using Duration = std::chrono::nanoseconds;

// Multicast DNS (RFC 6762) for host candidates: Disabled; QueryOnly resolves the peer's ".local"
// names; QueryAndGather also hides the agent's own addresses behind its ".local" name.
enum class MulticastDnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

using InterfaceFilter = std::function<bool(const std::string& name)>;     // true: keep
using IpFilter = std::function<bool(const boost::asio::ip::address& ip)>;  // true: keep

// Ephemeral sockets within a port range (0 and 0: any port).
struct EphemeralUdp {
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
};
// A shared UDP multiplexer (one socket for many agents, told apart by ufrag).
class UdpMux {
 public:
  virtual ~UdpMux() = default;
  virtual boost::asio::awaitable<void> remove_conn_by_ufrag(std::string ufrag) = 0;
};
using UdpSocketPolicy = std::variant<EphemeralUdp, std::shared_ptr<UdpMux>>;

inline constexpr std::uint16_t DEFAULT_MAX_BINDING_REQUESTS = 7;
inline constexpr Duration DEFAULT_CHECK_INTERVAL = std::chrono::milliseconds(200);
inline constexpr Duration DEFAULT_DISCONNECTED_TIMEOUT = std::chrono::seconds(5);
inline constexpr Duration DEFAULT_FAILED_TIMEOUT = std::chrono::seconds(25);
inline constexpr Duration DEFAULT_KEEPALIVE_INTERVAL = std::chrono::seconds(2);
inline constexpr Duration DEFAULT_HOST_ACCEPTANCE_WAIT = Duration::zero();
inline constexpr Duration DEFAULT_SRFLX_ACCEPTANCE_WAIT = std::chrono::milliseconds(500);
inline constexpr Duration DEFAULT_PRFLX_ACCEPTANCE_WAIT = std::chrono::seconds(1);
inline constexpr Duration DEFAULT_RELAY_ACCEPTANCE_WAIT = std::chrono::seconds(2);

struct IceAgentConfig {
  std::vector<IceUrl> urls;
  std::string local_ufrag;
  std::string local_pwd;
  std::string mdns_host_name;
  std::string mdns_dest_addr;
  MulticastDnsMode mdns_mode = MulticastDnsMode::QueryOnly;
  std::vector<NetworkType> network_types;
  std::vector<CandidateType> candidate_types;
  std::vector<std::string> nat_1to1_ips;
  CandidateType nat_1to1_candidate_type = CandidateType::Unspecified;
  Duration check_interval = Duration::zero();
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> keepalive_interval;
  std::optional<Duration> host_acceptance_wait;
  std::optional<Duration> srflx_acceptance_wait;
  std::optional<Duration> prflx_acceptance_wait;
  std::optional<Duration> relay_acceptance_wait;
  std::optional<std::uint16_t> max_binding_requests;
  InterfaceFilter interface_filter;  // empty: every interface
  IpFilter ip_filter;                // empty: every address
  UdpSocketPolicy udp_socket_policy = EphemeralUdp{};
  bool controlling = false;
  bool lite = false;
  bool include_loopback = false;

  // Where the agent runs and how it reaches the network. Without `executor` the agent runs on the
  // executor of the coroutine that creates it; without `net` the system's sockets, interfaces and
  // clock are used.
  boost::asio::any_io_executor executor;
  std::shared_ptr<net::Net> net;
};

}  // namespace glacis
