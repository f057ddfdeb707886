#pragma once
// IceAgent: one ICE agent (RFC 8445), the object behind the public glacis::Agent handle
// (<glacis/agent.hpp>). Made from an IceAgentConfig by create_ice_agent; gathers local candidates,
// accepts remote ones, runs the connectivity checks of its role once dial (controlling) or accept
// (controlled) is called, and hands out the IceConn over the selected pair. Every operation answers
// success or one IceError. Its fields are open to glacis's own sources and tests only.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "agent/agent_gather.hpp"
#include "agent/agent_internal.hpp"
#include "agent/agent_transport.hpp"
#include "candidate/stats.hpp"
#include "mdns/mdns.hpp"

namespace glacis {

class IceAgent {
 public:
  std::shared_ptr<AgentState> internal;
  std::vector<IceUrl> urls;
  std::vector<NetworkType> network_types;
  std::vector<CandidateType> candidate_types;
  std::string mdns_name;
  MulticastDnsMode mdns_mode = MulticastDnsMode::QueryOnly;
  std::shared_ptr<mdns::Conn> mdns_conn;
  bool include_loopback = false;
  gather::InterfaceFilter interface_filter;
  gather::IpFilter ip_filter;
  UdpSocketPolicy udp_socket_policy;
  std::shared_ptr<ExtIpMapper> ext_ip_mapper;
  std::shared_ptr<net::Net> network;
  GatheringCell gathering_state = std::make_shared<std::atomic<std::uint8_t>>(0);

  // Handlers (asynchronous; each call is awaited before the next event is delivered).
  void on_connection_state_change(StateHandler h) { internal->on_connection_state_change.set(std::move(h)); }
  void on_candidate(CandidateHandler h) { internal->on_candidate.set(std::move(h)); }
  void on_selected_pair_change(PairHandler h) { internal->on_selected_pair_change.set(std::move(h)); }

  // Starts gathering as a task: ErrMultipleGatherAttempted unless the state is New,
  // ErrNoOnCandidateHandler without a candidate handler.
  IceResult<void> gather_candidates();
  boost::asio::awaitable<std::vector<CandidatePtr>> get_local_candidates();
  // Files the candidate in the background (".local" host names are resolved first); never fails.
  IceResult<void> accept_remote_candidate(CandidatePtr c);

  boost::asio::awaitable<IceResult<void>> set_remote_credentials(std::string ufrag, std::string pwd);
  boost::asio::awaitable<std::pair<std::string, std::string>> get_local_credentials();
  boost::asio::awaitable<std::pair<std::string, std::string>> get_remote_credentials();
  boost::asio::awaitable<IceResult<void>> restart(std::string ufrag, std::string pwd);
  boost::asio::awaitable<IceResult<void>> close();

  // Start the checks in the controlling (dial) or controlled (accept) role and wait for the first
  // selected pair. `cancel` fires when it gets a value or its sender is dropped: ErrCanceledByCaller.
  // Closing the agent meanwhile ends the wait with ErrClosed.
  boost::asio::awaitable<IceResult<std::shared_ptr<IceConn>>> dial(util::Receiver<util::Unit> cancel,
                                                                   std::string remote_ufrag, std::string remote_pwd);
  boost::asio::awaitable<IceResult<std::shared_ptr<IceConn>>> accept(util::Receiver<util::Unit> cancel,
                                                                     std::string remote_ufrag, std::string remote_pwd);

  ConnectionState connection_state() const { return internal->state(); }
  GatheringState gathering() const { return static_cast<GatheringState>(gathering_state->load()); }
  std::uint64_t get_bytes_sent() const;
  std::uint64_t get_bytes_received() const;
  PairPtr selected_pair() const { return internal->load_selected_pair(); }

  boost::asio::awaitable<std::vector<CandidatePairStats>> candidate_pair_stats();
  boost::asio::awaitable<std::vector<CandidateStats>> local_candidate_stats();
  boost::asio::awaitable<std::vector<CandidateStats>> remote_candidate_stats();

  // The closing signal dial/accept listen to (dropped by close).
  std::optional<util::BroadcastSender<util::Unit>> closing_tx;
  util::BroadcastReceiver<util::Unit> closing_rx;
  std::mutex closing_m;

 private:
  boost::asio::awaitable<void> close_mdns_conn();
  boost::asio::awaitable<IceResult<std::shared_ptr<IceConn>>> connect(bool controlling, util::Receiver<util::Unit> cancel,
                                                                      std::string ufrag, std::string pwd);
};

boost::asio::awaitable<IceResult<std::shared_ptr<IceAgent>>> create_ice_agent(IceAgentConfig cfg);

// The body of the task that resolves a remote ".local" host candidate and files it with the
// address found.
boost::asio::awaitable<void> resolve_mdns_candidate(std::shared_ptr<AgentState> st, CandidatePtr c,
                                                    std::shared_ptr<mdns::Conn> conn);

}  // namespace glacis
