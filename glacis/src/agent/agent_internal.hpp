#pragma once
// AgentState: everything mutable of one ICE agent (RFC 8445), shared by the IceAgent, the
// check loop, the candidates' receive loops, gathering and the two event-delivery tasks.
//
// Locking: plain mutexes guard the collections and are never held across a suspension; the
// notification channels hold one message each and are guarded by async locks held while a send
// waits for room, so notifications keep their order. Time comes from the agent's Net clock: pacing,
// expiries, the Checking limit, liveness and keepalive all use its monotonic time line, so a
// wall-clock step neither fails a healthy connection nor hides a dead one.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <glacis/connection.hpp>
#include <glacis/state.hpp>

#include "agent/agent_config.hpp"
#include "candidate/candidate.hpp"
#include "candidate/stats.hpp"
#include "net/net.hpp"
#include "stun/message.hpp"
#include "util/async.hpp"
#include "util/ice_error.hpp"
#include "util/log.hpp"

namespace glacis {

inline constexpr std::string_view kLogAgent = "glacis::agent";
inline constexpr std::string_view kLogInternal = "glacis::agent::agent_internal";
inline constexpr std::string_view kLogSelector = "glacis::agent::agent_selector";
inline constexpr std::string_view kLogGather = "glacis::agent::agent_gather";

namespace asio = boost::asio;
using MonoTime = net::Clock::MonoTime;

inline ConnectionState connection_state_from_byte(std::uint8_t b) {
  return b >= 8 ? ConnectionState::Unspecified : static_cast<ConnectionState>(b);
}


// RFC 8445 §6.1.2.5 recommends bounding the checklist; 100 pairs is its suggested limit. Remote
// candidates beyond the same number are dropped, so a peer cannot grow the agent without bound.
inline constexpr std::size_t MAX_CANDIDATE_PAIRS = 100;
inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 100;
// Binding requests older than this cannot be answered any more (RFC 8489 §6.2.1: Rc × RTO ≈ 39.5 s
// is the retransmission ceiling; the agent sends each check once and retries from the check loop).
inline constexpr Duration BINDING_REQUEST_TIMEOUT = std::chrono::seconds(4);
// The agent connection's inbound queue.
inline constexpr std::size_t RECEIVE_BUFFER_LIMIT = 1'000'000;

struct CandidatePair {
  CandidatePair(CandidatePtr local_c, CandidatePtr remote_c, bool controlling_role)
      : remote(std::move(remote_c)), local(std::move(local_c)), controlling(controlling_role) {}
  const CandidatePtr remote;
  const CandidatePtr local;
  std::atomic<std::uint16_t> binding_request_count{0};
  const bool controlling;
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(CandidatePairState::Waiting)};
  std::atomic<bool> nominated{false};
  std::atomic<bool> nominate_on_binding_success{false};
  // The controlling side has answered a check of the peer on this pair with a check of its own.
  std::atomic<bool> triggered_check_sent{false};

  CandidatePairState get_state() const { return static_cast<CandidatePairState>(state.load()); }
  void set_state(CandidatePairState s) { state.store(static_cast<std::uint8_t>(s)); }
  // RFC 8445 §6.1.2.3: 2^32·min(G,D) + 2·max(G,D) + (G>D ? 1 : 0), G the controlling side's.
  std::uint64_t priority() const;
  // "prio {} (local, prio {}) {} <-> {} (remote, prio {})"
  std::string display() const;
};
using PairPtr = std::shared_ptr<CandidatePair>;
std::uint64_t pair_priority(std::uint32_t controlling_prio, std::uint32_t controlled_prio);
// "None" or "Some(<pair>)"
std::string optional_pair_text(const PairPtr& p);

struct PendingBindingRequest {
  MonoTime sent_at;
  stun::TransactionId transaction_id{};
  net::SocketAddr destination;
  bool is_use_candidate = false;
};

struct Credentials {
  std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
};

// Candidates by network type, each list in filing order.
using CandidateMap = std::map<NetworkType, std::vector<CandidatePtr>>;

// An optional sender whose sends are serialised by an async lock (held while a send waits for room).
template <class T>
struct SenderSlot {
  util::AsyncMutex lock;
  std::optional<util::Sender<T>> tx;  // touched only while holding `lock`
  // Sends when a sender is present, waiting for room; a closed channel drops the value.
  asio::awaitable<void> send(T v) {
    auto g = co_await lock.lock();
    if (tx) co_await tx->send(std::move(v));
  }
  asio::awaitable<void> take() {
    auto g = co_await lock.lock();
    tx.reset();
  }
};

using CandidateMsg = std::optional<CandidatePtr>;  // none: end of gathering
// State changes and candidates share one one-slot queue to their delivery task, so neither can be
// lost in a race between two waits; each is delivered in the order it was sent.
using AgentEvent = std::variant<ConnectionState, CandidateMsg>;

using StateHandler = std::function<asio::awaitable<void>(ConnectionState)>;
using CandidateHandler = std::function<asio::awaitable<void>(CandidateMsg)>;
using PairHandler = std::function<asio::awaitable<void>(CandidatePtr local, CandidatePtr remote)>;

class IceConn;

class AgentState : public std::enable_shared_from_this<AgentState> {
 public:
  struct Receivers {
    util::Receiver<AgentEvent> event_rx;
    util::Receiver<util::Unit> pair_change_rx;
  };
  // Builds the state with its channels and connection (timings after defaults).
  static std::pair<std::shared_ptr<AgentState>, Receivers> create(const IceAgentConfig& cfg,
                                                                  asio::any_io_executor ex,
                                                                  std::shared_ptr<net::Clock> clock);

  // ---- timings (fixed at creation)
  Duration host_acceptance_wait{}, srflx_acceptance_wait{}, prflx_acceptance_wait{}, relay_acceptance_wait{};
  Duration disconnected_timeout{}, failed_timeout{}, keepalive_interval{}, check_interval{};
  std::uint16_t max_binding_requests = DEFAULT_MAX_BINDING_REQUESTS;

  // ---- flags
  std::atomic<bool> controlling{false};
  std::atomic<bool> lite{false};
  std::atomic<std::uint8_t> connection_state{static_cast<std::uint8_t>(ConnectionState::New)};
  std::atomic<std::uint64_t> tie_breaker{0};

  asio::any_io_executor ex;
  std::shared_ptr<net::Clock> clock;

  // ---- locked state
  std::mutex start_time_m;
  MonoTime start_time;
  std::mutex credentials_m;
  Credentials credentials;
  std::mutex local_m;
  CandidateMap local_candidates;
  std::mutex remote_m;
  CandidateMap remote_candidates;
  std::mutex pending_m;
  std::vector<PendingBindingRequest> pending_binding_requests;
  std::mutex nominated_m;
  PairPtr nominated_pair;
  std::shared_ptr<IceConn> conn;

  // ---- channels
  SenderSlot<AgentEvent> state_tx;
  std::shared_ptr<SenderSlot<AgentEvent>> candidate_tx = std::make_shared<SenderSlot<AgentEvent>>();
  SenderSlot<util::Unit> pair_change_tx;
  std::mutex connected_m;
  std::optional<util::Sender<util::Unit>> connected_tx;
  std::optional<util::Receiver<util::Unit>> connected_rx;
  std::mutex done_m;
  std::optional<util::Sender<util::Unit>> done_tx;
  util::Sender<bool> force_contact_tx;
  struct LoopReceivers {
    util::Receiver<util::Unit> done_rx;
    util::Receiver<bool> force_contact_rx;
  };
  std::optional<LoopReceivers> done_and_contact_rx;  // under done_m
  std::mutex started_m;
  std::optional<util::BroadcastSender<util::Unit>> started_tx;
  // One share per candidate receive loop: close() waits for them, so no inbound handler runs on
  // the agent after close() has returned.
  util::WaitGroup recv_loops;

  // ---- handler slots
  util::HandlerSlot<asio::awaitable<void>(ConnectionState)> on_connection_state_change;
  util::HandlerSlot<asio::awaitable<void>(CandidateMsg)> on_candidate;
  util::HandlerSlot<asio::awaitable<void>(CandidatePtr, CandidatePtr)> on_selected_pair_change;

  // ---- reads
  ConnectionState state() const { return connection_state_from_byte(connection_state.load()); }
  bool is_controlling() const { return controlling.load(); }
  std::string role_label() const { return is_controlling() ? "controlling" : "controlled"; }
  MonoTime now() const { return clock->now(); }

  // ---- connection state and the check loop
  asio::awaitable<void> change_connection_state(ConnectionState s);
  asio::awaitable<void> drop_all_candidates();
  asio::awaitable<IceResult<void>> begin_checks(bool is_controlling, std::string remote_ufrag, std::string remote_pwd);
  void request_check_round();
  asio::awaitable<void> run_check_round(ConnectionState& last_observed, MonoTime& checking_start);

  // ---- credentials, restart, selector start
  IceResult<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  std::pair<std::string, std::string> get_local_credentials();
  std::pair<std::string, std::string> get_remote_credentials();
  asio::awaitable<void> start_selector();

  // ---- pairs and checklist
  asio::awaitable<void> add_pair(CandidatePtr local, CandidatePtr remote);
  PairPtr find_pair(const CandidatePtr& local, const CandidatePtr& remote);
  asio::awaitable<void> select_pair(PairPtr p);
  PairPtr load_selected_pair() const;

  // ---- binding requests and selected-pair upkeep
  asio::awaitable<void> ping_every_pair();
  asio::awaitable<void> send_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote);
  void expire_binding_requests(MonoTime t);
  std::optional<PendingBindingRequest> take_pending_request(const stun::TransactionId& id);
  asio::awaitable<void> send_binding_success(stun::Message request, CandidatePtr local, CandidatePtr remote);
  asio::awaitable<void> send_stun(stun::Message m, CandidatePtr local, CandidatePtr remote);
  asio::awaitable<bool> assess_selected_pair();
  asio::awaitable<void> check_keepalive();

  // ---- selectors (the role flag picks the variant at every call)
  asio::awaitable<void> ping_pair(CandidatePtr local, CandidatePtr remote);
  asio::awaitable<void> controlling_start();
  asio::awaitable<void> controlling_contact();
  asio::awaitable<void> controlling_on_success(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                               net::SocketAddr from);
  asio::awaitable<void> controlling_on_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote);
  asio::awaitable<void> controlled_contact();
  asio::awaitable<void> controlled_on_success(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                              net::SocketAddr from);
  asio::awaitable<void> controlled_on_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote);
  asio::awaitable<void> send_nomination();
  // Nominates the best valid pair when both its candidates are past their acceptance waits.
  asio::awaitable<bool> nominate_best_valid_pair();
  asio::awaitable<void> upkeep_selected_pair();
  bool is_nominatable(const IceCandidate& c);
  // A Failed pair on which the peer's check arrived goes back to Waiting; true when it was Failed.
  bool revive_failed_pair(CandidatePair& p);
  // Builds a check request of the current role (with USE-CANDIDATE for a nomination).
  stun::StunResult<stun::Message> build_check(const IceCandidate& local, bool use_candidate);
  // What both roles do first with a success response: find its pending request (none: logged).
  std::optional<PendingBindingRequest> match_success(const stun::Message& m, const CandidatePtr& local,
                                                     const CandidatePtr& remote, const net::SocketAddr& from);

  // ---- local and remote candidates, inbound packets
  asio::awaitable<void> add_local_candidate(CandidatePtr c);
  // false when the candidate was dropped because the remote candidates are at their cap.
  asio::awaitable<bool> insert_remote_candidate(CandidatePtr c);
  // Puts `new_remote` in `old_remote`'s place in every pair, the selected and nominated ones included.
  asio::awaitable<void> replace_remote_in_pairs(CandidatePtr old_remote, CandidatePtr new_remote);
  CandidatePtr find_remote_candidate(NetworkType n, const net::IpAddr& ip, std::uint16_t port);
  asio::awaitable<void> handle_inbound_packets(CandidatePtr local, std::span<std::uint8_t> packet,
                                               net::SocketAddr from, net::SocketAddr local_addr);

  // ---- close
  bool is_closed_state() const { return state() == ConnectionState::Closed; }
};

// The background tasks of an agent; each ends when the agent closes.
asio::awaitable<void> run_check_loop(std::shared_ptr<AgentState> st, AgentState::LoopReceivers rx);
asio::awaitable<void> candidate_recv_loop(std::shared_ptr<AgentState> st, CandidatePtr c,
                                          util::BroadcastReceiver<util::Unit> stop,
                                          std::optional<util::BroadcastReceiver<util::Unit>> started,
                                          std::shared_ptr<net::PacketConn> conn, net::SocketAddr local_addr,
                                          [[maybe_unused]] util::WaitGroup::Share share);
asio::awaitable<void> deliver_pair_changes(std::weak_ptr<AgentState> st, util::Receiver<util::Unit> rx);
asio::awaitable<void> deliver_state_and_candidates(std::weak_ptr<AgentState> st, util::Receiver<AgentEvent> rx);
void start_event_routines(const std::shared_ptr<AgentState>& st, AgentState::Receivers rx);

// Inbound check validation: USERNAME must be exactly `expected`;
// MESSAGE-INTEGRITY must verify under `key` (RFC 8489 §14.5).
IceResult<void> check_inbound_username(const stun::Message& m, const std::string& expected);
IceResult<void> check_inbound_integrity(const stun::Message& m, const std::string& key);
std::string socket_addr_text(const net::SocketAddr& a);

// The interval the check loop waits before its next round: the smallest non-zero value among 200 ms
// and the timings that apply in `last_observed`.
Duration check_loop_interval(const AgentState& st, ConnectionState last_observed);

// Silence measured on the monotonic clock; a time stamp in the future counts as no silence.
inline Duration elapsed_since(MonoTime now, MonoTime then) {
  return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
}

}  // namespace glacis
