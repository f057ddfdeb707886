/*
 * Builds an ICE agent from its config and drives it through gathering, remote candidates, restart,
 * connecting and closing. Nearly all live state sits in the shared AgentState behind `internal`,
 * so spawned tasks hold that and not the IceAgent. Creation validates the config, starts the event
 * routines and then calls restart(), which installs the first credentials. The candidate handler
 * must be set before gathering starts. Gathering and remote candidates run as background tasks,
 * while dial and accept share connect(), which waits for a pair, a cancel or close().
 */
#include "agent/agent.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rand/rand.hpp"
#include "util/spawn.hpp"

namespace glacis {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
auto log_agent() { return logger(kLogAgent); }

bool has_type(const std::vector<CandidateType>& v, CandidateType t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// The length test comes first because size() - 6 would wrap around for a shorter string and
// compare() would then throw. The match is case-sensitive.
bool ends_with_local(const std::string& s) { return s.size() >= 6 && s.compare(s.size() - 6, 6, ".local") == 0; }
}  // namespace

// ------------------------------------------------------------------------------------------------
// Creation

asio::awaitable<IceResult<std::shared_ptr<IceAgent>>> create_ice_agent(IceAgentConfig cfg) {
  // Written back into cfg because the network, the mDNS connection and AgentState below are all
  // given this same executor.
  if (!cfg.executor) cfg.executor = co_await asio::this_coro::executor;
  auto network = cfg.net ? cfg.net : net::make_system_net(cfg.executor);

  std::string host_name = cfg.mdns_host_name.empty() ? generate_mdns_name() : cfg.mdns_host_name;
  if (!mdns::is_valid_mdns_host_name(host_name)) co_return ice_fail(IceErrorKind::ErrInvalidMulticastDnshostName);

  std::shared_ptr<mdns::Conn> mdns_conn;
  if (cfg.mdns_mode != MulticastDnsMode::Disabled) {
    auto made = mdns::create_mdns_conn(cfg.executor, cfg.mdns_mode, host_name, cfg.mdns_dest_addr);
    // A failed mDNS start is only logged: creation goes on with a null mdns_conn, which later
    // users have to test for.
    if (made) mdns_conn = *made;
    else log_agent()->warn("Failed to initialize mDNS {}: {}", host_name, made.error().display());
  }
  // For the early returns below: until the agent exists nothing else closes the mDNS connection,
  // so each failed check has to await this before it returns.
  auto close_mdns = [&]() -> asio::awaitable<void> {
    if (mdns_conn) co_await mdns_conn->close();
  };

  // Reads cfg whole, so it has to come before the moves out of cfg further down.
  auto [st, receivers] = AgentState::create(cfg, cfg.executor, network->clock());

  std::vector<CandidateType> types = cfg.candidate_types.empty() ? standard_candidate_types() : cfg.candidate_types;
  // The list must be exactly one Host entry. A lite config that leaves candidate_types empty is
  // judged by the standard list, so it passes only if that list is Host alone.
  if (cfg.lite && !(types.size() == 1 && types[0] == CandidateType::Host)) {
    co_await close_mdns();
    co_return ice_fail(IceErrorKind::ErrLiteUsingNonHostCandidates);
  }
  // Server URLs serve only reflexive and relay candidates. For example, one STUN URL with types
  // {Host} is refused, and with {Host, ServerReflexive} it is accepted.
  if (!cfg.urls.empty() && !has_type(types, CandidateType::ServerReflexive) && !has_type(types, CandidateType::Relay)) {
    co_await close_mdns();
    co_return ice_fail(IceErrorKind::ErrUselessUrlsProvided);
  }
  auto mapper = build_ext_ip_mapper(cfg.nat_1to1_ips, cfg.nat_1to1_candidate_type, cfg.mdns_mode, types);
  if (!mapper) {
    co_await close_mdns();
    co_return std::unexpected(mapper.error());
  }

  auto agent = std::make_shared<IceAgent>();
  agent->internal = st;
  agent->urls = std::move(cfg.urls);
  agent->network_types = cfg.network_types.empty() ? standard_network_types() : cfg.network_types;
  agent->candidate_types = std::move(types);
  agent->mdns_name = host_name;
  agent->mdns_mode = cfg.mdns_mode;
  agent->mdns_conn = mdns_conn;
  agent->include_loopback = cfg.include_loopback;
  agent->interface_filter = std::move(cfg.interface_filter);
  agent->ip_filter = std::move(cfg.ip_filter);
  agent->udp_socket_policy = std::move(cfg.udp_socket_policy);
  agent->ext_ip_mapper = *mapper;
  agent->network = network;
  // The agent holds the sending end; close() drops it, and that ends every connect() waiting on a
  // copy of the receiver.
  auto [closing_tx, closing_rx] = util::make_broadcast<util::Unit>();
  agent->closing_tx = std::move(closing_tx);
  agent->closing_rx = std::move(closing_rx);

  // From here on routines are running on `st`, so a failure has to go through agent->close() and
  // no longer just close_mdns().
  start_event_routines(st, std::move(receivers));

  // A first start is a restart with nothing to discard: it checks or generates the credentials and
  // starts the selector.
  if (auto r = co_await agent->restart(cfg.local_ufrag, cfg.local_pwd); !r) {
    co_await agent->close();
    co_return std::unexpected(r.error());
  }
  co_return agent;
}

// ------------------------------------------------------------------------------------------------
// Gathering and local candidates

IceResult<void> IceAgent::gather_candidates() {
  // Tested before the handler so that a repeated call reports ErrMultipleGatherAttempted. With the
  // handler missing the state stays New, and the caller can set one and call again.
  if (gathering() != GatheringState::New) return ice_fail(IceErrorKind::ErrMultipleGatherAttempted);
  if (!internal->on_candidate.is_set()) return ice_fail(IceErrorKind::ErrNoOnCandidateHandler);
  // Claimed here rather than when the task first runs, so a second call is refused at once.
  std::uint8_t expected = static_cast<std::uint8_t>(GatheringState::New);
  // Two callers may both have passed the load above; the exchange lets one of them through.
  if (!gathering_state->compare_exchange_strong(expected, static_cast<std::uint8_t>(GatheringState::Gathering))) {
    return ice_fail(IceErrorKind::ErrMultipleGatherAttempted);
  }
  // The task gets its own copies, so it doesn't depend on the IceAgent staying alive. Only the
  // state, the candidate sender and the gathering flag are shared with it.
  GatherParams p;
  p.candidate_types = candidate_types;
  p.urls = urls;
  p.network_types = network_types;
  p.mdns_name = mdns_name;
  p.mdns_mode = mdns_mode;
  if (auto* e = std::get_if<EphemeralUdp>(&udp_socket_policy)) {
    p.port_min = e->port_min;
    p.port_max = e->port_max;
  }
  p.include_loopback = include_loopback;
  p.network = network;
  p.interface_filter = interface_filter;
  p.ip_filter = ip_filter;
  p.ext_ip_mapper = ext_ip_mapper;
  p.agent = internal;
  p.candidate_tx = internal->candidate_tx;
  p.gathering_state = gathering_state;
  // Success means that gathering has started; candidates arrive later through the handler.
  util::spawn(internal->ex, run_gathering(std::move(p)), "gathering");
  return {};
}

asio::awaitable<std::vector<CandidatePtr>> IceAgent::get_local_candidates() {
  std::vector<CandidatePtr> out;
  // Holding a mutex in a coroutine is fine here because nothing is awaited before it is released.
  // The result is a snapshot: candidates added later don't appear in it.
  std::lock_guard lk(internal->local_m);
  for (auto& [n, list] : internal->local_candidates) out.insert(out.end(), list.begin(), list.end());
  co_return out;
}

// ------------------------------------------------------------------------------------------------
// Remote candidates

namespace {
// Parameters are taken by value so that they live in the coroutine frame, keeping the agent state
// alive until the insertion is done.
asio::awaitable<void> insert_remote_task(std::shared_ptr<AgentState> st, CandidatePtr c) {
  co_await st->insert_remote_candidate(std::move(c));
}
}  // namespace

asio::awaitable<void> resolve_mdns_candidate(std::shared_ptr<AgentState> st, CandidatePtr c,
                                             std::shared_ptr<mdns::Conn> conn) {
  // The connection is null when mDNS failed to start at creation; the candidate is then dropped.
  if (!conn) co_return;
  auto answer = co_await conn->query(c->address());
  if (!answer) {
    log_agent()->warn("Failed to discover mDNS candidate {}: {}", c->address(), answer.error().message());
    co_return;
  }
  // The candidate keeps its name as its address; packets go to, and are matched by, the resolved
  // socket address, so no second candidate under the IP is needed (nor shown to statistics).
  if (auto r = c->set_resolved_ip(answer->addr); !r) co_return;
  co_await st->insert_remote_candidate(std::move(c));
}

// Success means the candidate was taken or deliberately ignored, not that it is in the list yet:
// resolving and inserting happen in spawned tasks, and a name that fails to resolve shows up only
// in the log.
IceResult<void> IceAgent::accept_remote_candidate(CandidatePtr c) {
  // An active TCP candidate only opens connections outward, so there is no listening port to
  // connect to.
  if (c->tcp_type() == TcpType::Active) {
    log_agent()->info("Ignoring remote candidate with tcpType active: {}", c->display());
    return {};
  }
  if (c->candidate_type() == CandidateType::Host && ends_with_local(c->address())) {
    if (mdns_mode == MulticastDnsMode::Disabled) {
      log_agent()->warn("remote mDNS candidate added, but mDNS is disabled: ({})", c->address());
      return {};
    }
    util::spawn(internal->ex, resolve_mdns_candidate(internal, std::move(c), mdns_conn), "mdns candidate");
    return {};
  }
  util::spawn(internal->ex, insert_remote_task(internal, std::move(c)), "remote candidate");
  return {};
}

// ------------------------------------------------------------------------------------------------
// Credentials, restart, close

asio::awaitable<IceResult<void>> IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  co_return internal->set_remote_credentials(ufrag, pwd);
}

asio::awaitable<std::pair<std::string, std::string>> IceAgent::get_local_credentials() {
  co_return internal->get_local_credentials();
}

asio::awaitable<std::pair<std::string, std::string>> IceAgent::get_remote_credentials() {
  co_return internal->get_remote_credentials();
}

// Returns the agent to a state from which it can gather again, under new local credentials.
// Arguments are checked before anything is changed, and each mutex is held in its own block so
// that none stays locked across a co_await.
asio::awaitable<IceResult<void>> IceAgent::restart(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) ufrag = random_ufrag();
  if (pwd.empty()) pwd = random_pwd();
  // ICE asks for at least 24 bits of ufrag and 128 of password; at 8 bits a character that is 3
  // and 16 characters. A 2-character ufrag gives 16 bits and is refused.
  if (ufrag.size() < 3) co_return ice_fail(IceErrorKind::ErrLocalUfragInsufficientBits);
  if (pwd.size() < 16) co_return ice_fail(IceErrorKind::ErrLocalPwdInsufficientBits);
  // One atomic step, so a gathering that starts in between is refused too.
  std::uint8_t g = gathering_state->load();
  do {
    // A failed exchange reloads g, so this test runs again on the current value in every round.
    if (g == static_cast<std::uint8_t>(GatheringState::Gathering)) co_return ice_fail(IceErrorKind::ErrRestartWhenGathering);
  } while (!gathering_state->compare_exchange_weak(g, static_cast<std::uint8_t>(GatheringState::New)));

  auto& st = *internal;
  {
    std::lock_guard lk(st.done_m);
    // close() takes done_tx away, so an empty one marks a closed agent.
    if (!st.done_tx) co_return ice_fail(IceErrorKind::ErrClosed);
  }
  {
    std::lock_guard lk(st.credentials_m);
    // The whole record is replaced, remote half included: the peer's new credentials have to be
    // supplied again.
    st.credentials = Credentials{ufrag, pwd, "", ""};
  }
  {
    std::lock_guard lk(st.pending_m);
    st.pending_binding_requests.clear();
  }
  {
    std::lock_guard lk(st.conn->checklist_m);
    st.conn->checklist.clear();
  }
  // The selected pair is let go before the candidates it refers to are dropped.
  co_await st.select_pair(nullptr);
  co_await st.drop_all_candidates();
  co_await st.start_selector();
  // An agent that is still New stays New; one that was Connected, say, goes back to Checking.
  if (st.state() != ConnectionState::New) co_await st.change_connection_state(ConnectionState::Checking);
  co_return IceResult<void>{};
}

asio::awaitable<void> IceAgent::close_mdns_conn() {
  if (!mdns_conn) co_return;
  if (auto r = co_await mdns_conn->close(); !r) log_agent()->warn("failed to close mDNS Conn: {}", r.error().message());
}

asio::awaitable<IceResult<void>> IceAgent::close() {
  auto& st = *internal;
  if (auto* mux = std::get_if<std::shared_ptr<UdpMux>>(&udp_socket_policy); mux && *mux) {
    co_await (*mux)->remove_conn_by_ufrag(st.get_local_credentials().first);
  }
  co_await close_mdns_conn();
  {
    // Declared before the lock so that it is destroyed after it: the sender's end, which wakes its
    // receivers, then happens with done_m released.
    std::optional<util::Sender<util::Unit>> done;
    std::lock_guard lk(st.done_m);
    // Of several close() calls one gets the sender and does the teardown; the others return
    // ErrClosed here.
    if (!st.done_tx) co_return ice_fail(IceErrorKind::ErrClosed);
    done.swap(st.done_tx);
  }
  co_await st.drop_all_candidates();
  {
    std::lock_guard lk(st.started_m);
    st.started_tx.reset();
  }
  st.conn->receive_buffer.close();
  // Comes before the senders are taken below, so the change to Closed can still be reported
  // through state_tx.
  co_await st.change_connection_state(ConnectionState::Closed);
  co_await st.candidate_tx->take();
  co_await st.pair_change_tx.take();
  co_await st.state_tx.take();
  st.conn->closed = true;
  {
    std::lock_guard lk(closing_m);
    closing_tx.reset();  // wakes a dial or accept still waiting for a pair
  }
  // Every candidate's conn is closed by now, so each receive loop ends with its pending read; a
  // datagram being handled finishes first, and nothing touches the agent after close() returns.
  co_await st.recv_loops.wait();
  co_return IceResult<void>{};
}

// ------------------------------------------------------------------------------------------------
// Dial and accept

asio::awaitable<IceResult<std::shared_ptr<IceConn>>> IceAgent::connect(bool controlling,
                                                                      util::Receiver<util::Unit> cancel,
                                                                      std::string ufrag, std::string pwd) {
  util::BroadcastReceiver<util::Unit> closing;
  {
    std::lock_guard lk(closing_m);
    // A copy, so that this call can wait on its own receiver without holding closing_m.
    closing = closing_rx;
  }
  if (auto r = co_await internal->begin_checks(controlling, std::move(ufrag), std::move(pwd)); !r) {
    co_return std::unexpected(r.error());
  }
  std::optional<util::Receiver<util::Unit>> connected;
  std::shared_ptr<IceConn> conn;
  {
    std::lock_guard lk(internal->connected_m);
    // The receiver can be taken once; a later call finds none and gets conn back without waiting.
    connected.swap(internal->connected_rx);
    conn = internal->conn;
  }
  if (!connected) co_return conn;
  if (closing.is_closed()) co_return ice_fail(IceErrorKind::ErrClosed);
  // The first of the three to finish cancels the other two. The index follows the operand order: 0
  // connected, 1 cancelled by the caller, 2 agent closing.
  auto r = co_await (connected->recv() || cancel.recv() || closing.closed());
  switch (r.index()) {
    case 0: co_return conn;
    case 1: co_return ice_fail(IceErrorKind::ErrCanceledByCaller);
    default: co_return ice_fail(IceErrorKind::ErrClosed);
  }
}

// dial() takes the controlling role, the side that nominates the pair, and accept() the controlled
// one; otherwise they are the same.
asio::awaitable<IceResult<std::shared_ptr<IceConn>>> IceAgent::dial(util::Receiver<util::Unit> cancel,
                                                                   std::string remote_ufrag, std::string remote_pwd) {
  co_return co_await connect(true, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

asio::awaitable<IceResult<std::shared_ptr<IceConn>>> IceAgent::accept(util::Receiver<util::Unit> cancel,
                                                                     std::string remote_ufrag, std::string remote_pwd) {
  co_return co_await connect(false, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

std::uint64_t IceAgent::get_bytes_sent() const { return internal->conn->bytes_sent.load(); }
std::uint64_t IceAgent::get_bytes_received() const { return internal->conn->bytes_received.load(); }

}  // namespace glacis
