#pragma once
// Gathering: the run that starts the host, server-reflexive and relay steps and reports the end of
// candidates after all of them, host gathering on the machine's addresses, and the 1:1 NAT mapper.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "agent/agent_internal.hpp"

namespace glacis {

struct IpFamilyMapping {
  std::optional<net::IpAddr> sole;
  std::unordered_map<std::string, net::IpAddr> table;  // local address text → external address
};

struct ExtIpMapper {
  CandidateType candidate_type = CandidateType::Host;
  IpFamilyMapping ipv4;
  IpFamilyMapping ipv6;
  // The external address for `local` (its family's mapping); ErrExternalMappedIpNotFound otherwise.
  IceResult<net::IpAddr> find_external_ip(const net::IpAddr& local) const;
};

IceResult<void> add_local_mapping(IpFamilyMapping& m, const net::IpAddr& local, const net::IpAddr& external);
IceResult<net::IpAddr> lookup_external_ip(const IpFamilyMapping& m, const net::IpAddr& local);
// No mapper for an empty list.
IceResult<std::shared_ptr<ExtIpMapper>> new_ext_ip_mapper(CandidateType type, const std::vector<std::string>& ips);
IceResult<std::shared_ptr<ExtIpMapper>> build_ext_ip_mapper(const std::vector<std::string>& ips, CandidateType type,
                                                            MulticastDnsMode mode,
                                                            const std::vector<CandidateType>& candidate_types);

using GatheringCell = std::shared_ptr<std::atomic<std::uint8_t>>;

struct GatherParams {
  std::vector<CandidateType> candidate_types;
  std::vector<IceUrl> urls;
  std::vector<NetworkType> network_types;
  std::string mdns_name;
  MulticastDnsMode mdns_mode = MulticastDnsMode::QueryOnly;
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
  bool include_loopback = false;
  std::shared_ptr<net::Net> network;
  gather::InterfaceFilter interface_filter;
  gather::IpFilter ip_filter;
  std::shared_ptr<ExtIpMapper> ext_ip_mapper;
  std::shared_ptr<AgentState> agent;
  std::shared_ptr<SenderSlot<AgentEvent>> candidate_tx;
  GatheringCell gathering_state;
};

boost::asio::awaitable<void> run_gathering(GatherParams p);
boost::asio::awaitable<void> set_gathering_state(std::shared_ptr<SenderSlot<AgentEvent>> tx, GatheringCell cell,
                                                 GatheringState s);
boost::asio::awaitable<void> gather_host_candidates(GatherParams p);
// Server-reflexive: one Binding query per (UDP network type, URL), each on its own socket, and the
// 1:1 NAT mapping's external address on a socket per UDP network type.
boost::asio::awaitable<void> gather_srflx_candidates(GatherParams p);
boost::asio::awaitable<void> gather_candidates_srflx_mapped(GatherParams p);
// Relayed: one TURN allocation per turn or turns URL (over UDP, TCP or TLS to the server, the stream
// transports with 2-byte framing), each attempt bounded to 10 s; a URL without a user name or
// password ends the step at once.
boost::asio::awaitable<void> gather_relay_candidates(GatherParams p);

}  // namespace glacis
