/*
 * Runs an ICE agent's shared state: it files candidates, pairs them in a checklist, sends and
 * answers STUN Binding checks, and tracks the connection state. Each local candidate gets a
 * receive loop that waits until begin_checks drops started_tx, then hands datagrams to
 * handle_inbound_packets, which splits media from STUN and passes checks to the controlling or
 * controlled handlers. Beside it, run_check_loop wakes on a timer or on request_check_round and
 * runs one round per wake-up. State changes, new candidates and pair changes are queued on
 * channels, and the delivery coroutines at the end call the user's handlers. Mutexes guard the
 * maps and lists and are released before any co_await.
 */
#include "agent/agent_internal.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "agent/agent_transport.hpp"
#include "rand/rand.hpp"
#include "util/spawn.hpp"

namespace glacis {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
auto log_internal() { return logger(kLogInternal); }

// A cheap filter, not a full parse: a STUN header is 20 bytes long with the magic cookie
// 0x2112A442 at offset 4. The size test comes first, so a 3-byte datagram is rejected before p[4]
// is read. Message::decode still has to accept whatever passes here.
bool looks_like_stun(std::span<const std::uint8_t> p) {
  return p.size() >= 20 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

std::string_view class_text(stun::Class c) {
  switch (c) {
    case stun::Class::Request: return "request";
    case stun::Class::Indication: return "indication";
    case stun::Class::SuccessResponse: return "success response";
    case stun::Class::ErrorResponse: return "error response";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// Unlisted methods are shown in hex, padded to three digits: 0x00a gives "0x00a".
std::string method_text(std::uint16_t m) {
  switch (m) {
    case 0x001: return "Binding";
    case 0x003: return "Allocate";
    case 0x004: return "Refresh";
    case 0x006: return "Send";
    case 0x007: return "Data";
    case 0x008: return "CreatePermission";
    case 0x009: return "ChannelBind";
    default: return "0x" + fmt::format("{:03x}", m);
  }
}
}  // namespace

std::string_view connection_state_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::Unspecified: return "Unspecified";
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

std::string_view gathering_state_text(GatheringState s) {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
    default: return "unspecified";
  }
}

std::string socket_addr_text(const net::SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

// ------------------------------------------------------------------------------------------------
// Pairs

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  // `g` is the controlling side's candidate priority and `d` the controlled side's. The smaller
  // one dominates, the larger one comes next, and the last bit breaks the tie between mirrored
  // pairs: (1, 2) gives 4294967295 + 4 = 4294967299 and (2, 1) gives 4294967300. The factor 2^32 -
  // 1 lets the sum just fit: with both at 2^32 - 1 the result is exactly 2^64 - 1.
  const std::uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return ((1ULL << 32) - 1) * lo + 2 * hi + (g > d ? 1 : 0);
}

// The controlling side's priority goes first whichever end computes it, so both agents rank a pair
// alike. With local 200 and remote 100, the controlling agent computes pair_priority(200, 100);
// its peer has local 100 and remote 200, swaps them, and computes the same.
std::uint64_t CandidatePair::priority() const {
  const std::uint32_t lp = local->priority(), rp = remote->priority();
  return controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
}

std::string CandidatePair::display() const {
  return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local->priority(),
                     local->display(), remote->display(), remote->priority());
}

std::string optional_pair_text(const PairPtr& p) { return p ? "Some(" + p->display() + ")" : "None"; }

// ------------------------------------------------------------------------------------------------
// Creation

std::pair<std::shared_ptr<AgentState>, AgentState::Receivers> AgentState::create(const IceAgentConfig& cfg,
                                                                                 asio::any_io_executor ex,
                                                                                 std::shared_ptr<net::Clock> clock) {
  auto st = std::make_shared<AgentState>();
  // The agent's tasks share its state and race waits against each other (`||` emits a
  // cancellation into the losing branch): on a multi-threaded executor they run on one strand, so
  // no two of them, and no emit and the handler it cancels, run at once.
  st->ex = asio::make_strand(std::move(ex));
  st->clock = std::move(clock);
  st->controlling = cfg.controlling;
  st->lite = cfg.lite;
  st->tie_breaker = random_u64();
  st->start_time = st->clock->now();
  st->conn = std::make_shared<IceConn>();

  // An absent option takes its default, while an explicit zero is kept. For the keepalive interval
  // and the two silence timeouts, a stored zero switches the matching test off in check_keepalive
  // and assess_selected_pair.
  st->max_binding_requests = cfg.max_binding_requests.value_or(DEFAULT_MAX_BINDING_REQUESTS);
  st->host_acceptance_wait = cfg.host_acceptance_wait.value_or(DEFAULT_HOST_ACCEPTANCE_WAIT);
  st->srflx_acceptance_wait = cfg.srflx_acceptance_wait.value_or(DEFAULT_SRFLX_ACCEPTANCE_WAIT);
  st->prflx_acceptance_wait = cfg.prflx_acceptance_wait.value_or(DEFAULT_PRFLX_ACCEPTANCE_WAIT);
  st->relay_acceptance_wait = cfg.relay_acceptance_wait.value_or(DEFAULT_RELAY_ACCEPTANCE_WAIT);
  st->disconnected_timeout = cfg.disconnected_timeout.value_or(DEFAULT_DISCONNECTED_TIMEOUT);
  st->failed_timeout = cfg.failed_timeout.value_or(DEFAULT_FAILED_TIMEOUT);
  st->keepalive_interval = cfg.keepalive_interval.value_or(DEFAULT_KEEPALIVE_INTERVAL);
  // Unlike the options above, this one isn't optional, so zero stands for "use the default".
  st->check_interval = cfg.check_interval == Duration::zero() ? DEFAULT_CHECK_INTERVAL : cfg.check_interval;

  Receivers rx;
  auto [event_tx, event_rx] = util::make_channel<AgentEvent>();
  // State changes and candidates share one channel, so deliver_state_and_candidates sees them in
  // the order they were queued.
  st->state_tx.tx = event_tx;
  st->candidate_tx->tx = std::move(event_tx);
  rx.event_rx = std::move(event_rx);
  auto [pair_tx, pair_rx] = util::make_channel<util::Unit>();
  st->pair_change_tx.tx = std::move(pair_tx);
  rx.pair_change_rx = std::move(pair_rx);
  auto [connected_tx, connected_rx] = util::make_channel<util::Unit>();
  st->connected_tx = std::move(connected_tx);
  st->connected_rx = std::move(connected_rx);
  auto [done_tx, done_rx] = util::make_channel<util::Unit>();
  st->done_tx = std::move(done_tx);
  auto [contact_tx, contact_rx] = util::make_channel<bool>();
  st->force_contact_tx = std::move(contact_tx);
  // Parked here until begin_checks moves them into the check loop. They can be taken once, which
  // also limits the agent to one such loop.
  st->done_and_contact_rx = LoopReceivers{std::move(done_rx), std::move(contact_rx)};
  auto [started_tx, started_rx] = util::make_broadcast<util::Unit>();
  st->started_tx = std::move(started_tx);  // its first receiver is dropped here
  return {st, std::move(rx)};
}

// ------------------------------------------------------------------------------------------------
// Connection state

asio::awaitable<void> AgentState::change_connection_state(ConnectionState s) {
  auto cur = state();
  if (cur == s || cur == ConnectionState::Closed) co_return;
  // Candidates are closed before Failed is stored, so whoever reads Failed finds the lists already
  // emptied. Closing can suspend, and the state may change meanwhile, which is why it is loaded
  // again below.
  if (s == ConnectionState::Failed) co_await drop_all_candidates();
  // Closed is final: a round that was still running when the agent closed stores nothing later.
  std::uint8_t expected = connection_state.load();
  // A failed exchange reloads `expected`, so every turn judges the latest state. If two tasks set
  // Connected together, one stores it and sends the event; the other finds e == s and returns, so
  // there is no second event.
  for (;;) {
    auto e = connection_state_from_byte(expected);
    if (e == s || e == ConnectionState::Closed) co_return;
    if (connection_state.compare_exchange_weak(expected, static_cast<std::uint8_t>(s))) break;
  }
  log_internal()->info("[{}]: Setting new connection state: {}", role_label(), connection_state_text(s));
  co_await state_tx.send(AgentEvent{s});
}

// Each map is swapped out under its own lock and closed afterwards, because close() can suspend
// and a mutex must not be held across that. A second call finds empty maps and does nothing. The
// checklist and the selected pair are left as they are.
asio::awaitable<void> AgentState::drop_all_candidates() {
  for (auto* which : {&local_m, &remote_m}) {
    CandidateMap taken;
    {
      std::lock_guard lk(*which);
      taken.swap(which == &local_m ? local_candidates : remote_candidates);
    }
    for (auto& [net_type, list] : taken) {
      for (auto& c : list) {
        auto r = co_await c->close();
        // A failed close is logged and the rest are still closed.
        if (!r) {
          log_internal()->warn("[{}]: Failed to close candidate {}: {}", role_label(), c->display(),
                               r.error().display());
        }
      }
    }
  }
}

// Both values are tested before either is stored, so a refused call leaves the old credentials
// whole. They are written under one lock, so no reader gets a new ufrag with an old password.
IceResult<void> AgentState::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  if (ufrag.empty()) return ice_fail(IceErrorKind::ErrRemoteUfragEmpty);
  if (pwd.empty()) return ice_fail(IceErrorKind::ErrRemotePwdEmpty);
  std::lock_guard lk(credentials_m);
  credentials.remote_ufrag = ufrag;
  credentials.remote_pwd = pwd;
  return {};
}

std::pair<std::string, std::string> AgentState::get_local_credentials() {
  std::lock_guard lk(credentials_m);
  return {credentials.local_ufrag, credentials.local_pwd};
}

std::pair<std::string, std::string> AgentState::get_remote_credentials() {
  std::lock_guard lk(credentials_m);
  return {credentials.remote_ufrag, credentials.remote_pwd};
}

asio::awaitable<void> AgentState::start_selector() {
  if (is_controlling()) co_await controlling_start();
  // The controlled selector keeps no state of its own: nothing to reset.
}

// A present started_tx doubles as the "not started yet" mark. It is dropped only after the
// credentials are accepted, so a call refused for an empty ufrag or password can be repeated,
// while a call after a successful start gets ErrMultipleStart.
asio::awaitable<IceResult<void>> AgentState::begin_checks(bool is_ctl, std::string remote_ufrag,
                                                          std::string remote_pwd) {
  {
    std::lock_guard lk(started_m);
    if (!started_tx) co_return ice_fail(IceErrorKind::ErrMultipleStart);
  }
  log_internal()->debug("Started agent: controlling? {}, remote ufrag: {}", is_ctl, remote_ufrag);
  if (auto r = set_remote_credentials(remote_ufrag, remote_pwd); !r) co_return r;
  // Stored before start_selector, which reads the role to decide whether there is anything to
  // reset.
  controlling = is_ctl;
  co_await start_selector();
  // Checking is stored before the receive loops are released: this may run on the caller's
  // thread, beside the agent's strand, and a peer's nominating check handled in between would
  // otherwise see Connected overwritten by a late Checking that nothing ever lifts.
  co_await change_connection_state(ConnectionState::Checking);
  {
    std::lock_guard lk(started_m);
    // Dropping the sender closes the broadcast, and that closing is the signal: receive loops
    // waiting on started->closed() go on to read. Candidates added from now on find no sender and
    // start reading without a wait.
    started_tx.reset();
  }
  request_check_round();
  std::optional<LoopReceivers> rx;
  {
    std::lock_guard lk(done_m);
    rx = std::move(done_and_contact_rx);
    done_and_contact_rx.reset();
  }
  // If the receivers were already taken, no loop is started. The loop owns a shared pointer to the
  // state, so the state lives at least until the done channel ends the loop.
  if (rx) util::spawn(ex, run_check_loop(shared_from_this(), std::move(*rx)), "check loop");
  co_return IceResult<void>{};
}

void AgentState::request_check_round() { force_contact_tx.try_send(true); }

// Picks the shortest non-zero duration, never above 200 ms. While Checking with a check interval
// of 50 ms and timeouts of 5 s and 25 s it gives 50 ms; once Connected with a 2 s keepalive it
// gives 200 ms. Zeros mean "off" and are skipped, since a zero sleep would make the loop spin.
Duration check_loop_interval(const AgentState& st, ConnectionState last) {
  Duration interval = std::chrono::milliseconds(200);
  std::optional<Duration> by_state;
  switch (last) {
    case ConnectionState::New:
    case ConnectionState::Checking: by_state = st.check_interval; break;
    case ConnectionState::Connected:
    case ConnectionState::Disconnected: by_state = st.keepalive_interval; break;
    default: break;
  }
  for (auto d : {by_state, std::optional<Duration>(st.disconnected_timeout), std::optional<Duration>(st.failed_timeout)}) {
    if (d && *d != Duration::zero() && *d < interval) interval = *d;
  }
  return interval;
}

// Owns `last` and `checking_start`, which run_check_round updates through references. A finished
// sleep (index 0) and a forced contact (index 1) lead to the same round, and the sleep starts
// afresh after each round. In Failed the loop keeps turning with empty rounds.
asio::awaitable<void> run_check_loop(std::shared_ptr<AgentState> st, AgentState::LoopReceivers rx) {
  ConnectionState last = ConnectionState::Unspecified;
  MonoTime checking_start = st->now();
  for (;;) {
    const Duration interval = check_loop_interval(*st, last);
    auto clock = st->clock;
    auto woke = co_await (clock->sleep_for(interval) || rx.force_contact_rx.recv() || rx.done_rx.recv());
    if (woke.index() == 2) break;  // the done channel ends at close
    co_await st->run_check_round(last, checking_start);
  }
}

asio::awaitable<void> AgentState::run_check_round(ConnectionState& last, MonoTime& checking_start) {
  const auto s = state();
  if (s == ConnectionState::Failed || s == ConnectionState::Closed) {
    last = s;
    co_return;
  }
  bool pass = true;
  if (s == ConnectionState::Checking) {
    // `last` is the state at the end of the previous round, so the clock restarts only on entering
    // Checking, not in each round spent there.
    if (last != ConnectionState::Checking) checking_start = now();
    // The time allowed for Checking is the sum of both timeouts: with 5 s and 25 s, the first
    // round more than 30 s after the start sets Failed and skips the contact.
    if (elapsed_since(now(), checking_start) > disconnected_timeout + failed_timeout) {
      co_await change_connection_state(ConnectionState::Failed);
      pass = false;
    }
  }
  if (pass) {
    if (is_controlling()) co_await controlling_contact();
    else co_await controlled_contact();
  }
  // Read again because the contact may have changed the state, and the next interval is chosen
  // from this value.
  last = state();
}

// ------------------------------------------------------------------------------------------------
// Checklist

asio::awaitable<void> AgentState::add_pair(CandidatePtr local, CandidatePtr remote) {
  // The pair records the agent's role at this moment, and its priority follows from that. No
  // duplicate test is made here: add_local_candidate and insert_remote_candidate turn away known
  // candidates before they pair anything.
  auto p = std::make_shared<CandidatePair>(std::move(local), std::move(remote), is_controlling());
  bool full = false;
  {
    std::lock_guard lk(conn->checklist_m);
    // At the cap the new pair is dropped with a warning and older pairs stay. Its two candidates
    // remain filed.
    if (conn->checklist.size() >= MAX_CANDIDATE_PAIRS) full = true;
    else conn->checklist.push_back(p);
  }
  if (full) {
    log_internal()->warn("[{}]: checklist holds {} pairs, dropping pair {}", role_label(), MAX_CANDIDATE_PAIRS,
                         p->display());
  }
  co_return;
}

// Matches by same_as rather than by pointer, so an equal candidate held in another object still
// finds its pair. Returns null when there is none.
PairPtr AgentState::find_pair(const CandidatePtr& local, const CandidatePtr& remote) {
  std::lock_guard lk(conn->checklist_m);
  for (auto& p : conn->checklist) {
    if (p->local->same_as(*local) && p->remote->same_as(*remote)) return p;
  }
  return nullptr;
}

PairPtr AgentState::load_selected_pair() const { return conn->selected_pair.load(); }

// A null pair only clears the selection; the connection state and the connected signal stay as
// they are.
asio::awaitable<void> AgentState::select_pair(PairPtr p) {
  log_internal()->trace("[{}]: Set selected candidate pair: {}", role_label(), optional_pair_text(p));
  if (!p) {
    conn->selected_pair.clear();
    co_return;
  }
  p->nominated = true;
  // Stored before the state change and the notice, since deliver_pair_changes loads the selected
  // pair when it wakes and would otherwise find the old one or none.
  conn->selected_pair.store(p);
  co_await change_connection_state(ConnectionState::Connected);
  co_await pair_change_tx.send(util::Unit{});
  std::optional<util::Sender<util::Unit>> connected;
  {
    std::lock_guard lk(connected_m);
    // The first selection takes the sender out; later ones swap with an empty optional, so the
    // connected signal fires once.
    connected.swap(connected_tx);
  }
  // Dropping `connected` here closes the connected signal, which wakes dial/accept.
}

// ------------------------------------------------------------------------------------------------
// Binding requests and selected-pair upkeep

asio::awaitable<void> AgentState::ping_every_pair() {
  log_internal()->trace("[{}]: pinging all candidates", role_label());
  // Targets are gathered under the lock and pinged after it is released, because ping_pair can
  // suspend.
  std::vector<std::pair<CandidatePtr, CandidatePtr>> to_ping;
  bool empty = false;
  {
    std::lock_guard lk(conn->checklist_m);
    empty = conn->checklist.empty();
    for (auto& p : conn->checklist) {
      // `s` keeps the state from before the change, so a Waiting pair becomes InProgress and is
      // pinged in the same round. Pairs in other states are passed over.
      auto s = p->get_state();
      if (s == CandidatePairState::Waiting) p->set_state(CandidatePairState::InProgress);
      if (s != CandidatePairState::Waiting && s != CandidatePairState::InProgress) continue;
      // The count is tested before it is raised. With a maximum of 7 and a count starting at 0,
      // requests go out at counts 0 to 7, eight in all, and the ninth visit marks the pair Failed.
      if (p->binding_request_count.load() > max_binding_requests) {
        log_internal()->trace("[{}]: max requests reached for pair {}, marking it as failed", role_label(),
                              p->display());
        p->set_state(CandidatePairState::Failed);
      } else {
        p->binding_request_count.fetch_add(1);
        to_ping.emplace_back(p->local, p->remote);
      }
    }
  }
  if (empty) {
    log_internal()->warn("[{}]: ping of all pairs called with no candidate pairs. Connection is not possible yet.",
                         role_label());
  }
  for (auto& [l, r] : to_ping) co_await ping_pair(l, r);
}

asio::awaitable<void> AgentState::send_binding_request(stun::Message m, CandidatePtr local, CandidatePtr remote) {
  log_internal()->trace("[{}]: ping STUN from {} to {}", role_label(), local->display(), remote->display());
  const auto t = now();
  expire_binding_requests(t);
  {
    std::lock_guard lk(pending_m);
    // Recorded before sending, so an answer that arrives while the send is still suspended finds
    // its entry. The fields are read here because `m` is moved away below.
    pending_binding_requests.push_back(
        PendingBindingRequest{t, m.transaction_id(), remote->socket_addr(), m.contains(stun::attr::USE_CANDIDATE)});
  }
  co_await send_stun(std::move(m), std::move(local), std::move(remote));
}

// Drops requests whose age has reached BINDING_REQUEST_TIMEOUT and keeps the rest in sending
// order. An entry stamped later than `t`, by a task that read the clock after the caller, is kept.
void AgentState::expire_binding_requests(MonoTime t) {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(pending_m);
    auto& v = pending_binding_requests;
    auto keep_end = std::stable_partition(v.begin(), v.end(), [&](const PendingBindingRequest& r) {
      return r.sent_at > t || t - r.sent_at < BINDING_REQUEST_TIMEOUT;
    });
    dropped = static_cast<std::size_t>(v.end() - keep_end);
    v.erase(keep_end, v.end());
  }
  if (dropped) {
    log_internal()->trace("[{}]: Discarded {} binding requests because they expired", role_label(), dropped);
  }
}

// Matches a response to its request and removes the entry, so a repeated response gets nullopt.
// Old entries are expired first, which makes a late answer count as unknown. That call takes
// pending_m itself and so has to come before the lock here.
std::optional<PendingBindingRequest> AgentState::take_pending_request(const stun::TransactionId& id) {
  expire_binding_requests(now());
  std::lock_guard lk(pending_m);
  auto& v = pending_binding_requests;
  auto it = std::find_if(v.begin(), v.end(), [&](const PendingBindingRequest& r) { return r.transaction_id == id; });
  if (it == v.end()) return std::nullopt;
  auto r = *it;
  v.erase(it);
  return r;
}

// Tells the peer the address its request came from, under the request's transaction id. The
// response is signed with the local password, the same key that inbound requests are checked
// against.
asio::awaitable<void> AgentState::send_binding_success(stun::Message request, CandidatePtr local,
                                                       CandidatePtr remote) {
  const auto addr = remote->socket_addr();
  std::string pwd;
  {
    std::lock_guard lk(credentials_m);
    pwd = credentials.local_pwd;
  }
  stun::Message resp(stun::BINDING_SUCCESS, request.transaction_id());
  auto built = resp.add_xor_mapped_address(addr);
  // The order matters: the integrity value covers the attributes before it, and STUN requires the
  // fingerprint to be last. The first step that fails skips the others, and nothing is sent.
  if (built) built = resp.add_message_integrity(std::string_view(pwd));
  if (built) built = resp.add_fingerprint();
  if (!built) {
    log_internal()->warn("[{}]: Failed to handle inbound ICE from: {} to: {} error: {}", role_label(),
                         local->display(), remote->display(), built.error().message());
    co_return;
  }
  co_await send_stun(std::move(resp), std::move(local), std::move(remote));
}

// A failed send is only traced and callers aren't told. A lost request stays pending until it
// expires, and later check rounds can ping the pair again. `m` is taken by value so its bytes live
// in this frame during the send.
asio::awaitable<void> AgentState::send_stun(stun::Message m, CandidatePtr local, CandidatePtr remote) {
  auto r = co_await local->send_packet(m.bytes(), remote);
  if (!r) log_internal()->trace("[{}]: failed to send STUN message: {}", role_label(), r.error().display());
}

// Returns whether a pair is selected, not whether it is healthy. With timeouts of 5 s and 25 s,
// silence of 4 s gives Connected, 6 s Disconnected and 31 s Failed. Hearing the peer again turns
// Disconnected back into Connected.
asio::awaitable<bool> AgentState::assess_selected_pair() {
  auto p = load_selected_pair();
  if (!p) co_return false;
  const Duration silence = elapsed_since(now(), p->remote->last_received_mono());
  // Failed is counted from the end of the disconnected period, hence the sum. A zero
  // failed_timeout makes the limit zero, and silence then never leads to Failed here.
  const Duration limit = failed_timeout != Duration::zero() ? failed_timeout + disconnected_timeout : Duration::zero();
  // The longer limit is tested first, because silence beyond it also exceeds disconnected_timeout.
  if (limit != Duration::zero() && silence > limit) {
    co_await change_connection_state(ConnectionState::Failed);
  } else if (disconnected_timeout != Duration::zero() && silence > disconnected_timeout) {
    co_await change_connection_state(ConnectionState::Disconnected);
  } else {
    co_await change_connection_state(ConnectionState::Connected);
  }
  co_return true;
}

asio::awaitable<void> AgentState::check_keepalive() {
  auto p = load_selected_pair();
  if (!p) co_return;
  const auto t = now();
  const Duration since_sent = elapsed_since(t, p->local->last_sent_mono());
  const Duration since_received = elapsed_since(t, p->remote->last_received_mono());
  // Silence in either direction is enough. A steady sender that hears nothing still pings, and the
  // peer's answer renews the receive time that assess_selected_pair judges.
  if (keepalive_interval != Duration::zero() && (since_sent > keepalive_interval || since_received > keepalive_interval)) {
    co_await ping_pair(p->local, p->remote);
  }
}

// ------------------------------------------------------------------------------------------------
// Inbound checks

IceResult<void> check_inbound_username(const stun::Message& m, const std::string& expected) {
  // The whole string must match. For a request, `expected` is the receiver's ufrag, a colon and
  // the sender's: local "abcd" and remote "wxyz" need "abcd:wxyz". A message without a readable
  // username fails with a STUN error instead of a mismatch.
  auto u = m.username();
  if (!u) return ice_fail(IceError::stun(u.error().message()));
  if (*u != expected) {
    return ice_fail(IceError::other(fmt::format("{} expected({}) actual({})",
                                                ice_error_name(IceErrorKind::ErrMismatchUsername), expected, *u)));
  }
  return {};
}

// The key depends on the direction: requests from the peer are checked with the local password,
// success responses with the remote one.
IceResult<void> check_inbound_integrity(const stun::Message& m, const std::string& key) {
  auto r = m.check_message_integrity(std::string_view(key));
  if (!r) return ice_fail(IceError::stun(r.error().message()));
  return {};
}

// ------------------------------------------------------------------------------------------------
// Local candidates and their receive loops

asio::awaitable<void> AgentState::add_local_candidate(CandidatePtr c) {
  c->set_clock(clock);
  // Stays empty if the checks have already begun, and the loop then reads at once. Otherwise it
  // holds the loop back until begin_checks drops the sender.
  std::optional<util::BroadcastReceiver<util::Unit>> started;
  {
    std::lock_guard lk(started_m);
    if (started_tx) started = started_tx->subscribe();
  }
  {
    auto [stop_tx, stop_rx] = util::make_broadcast<util::Unit>();
    auto slot = c->closed_signal();
    {
      auto g = co_await slot->lock.lock();
      slot->sender = std::move(stop_tx);  // drops an earlier sender, ending that loop
    }
    if (auto pc = c->conn()) {
      // The loop starts before the candidate is filed, so each early return below has to close the
      // candidate, which ends the loop. The share from recv_loops lets close() wait for it.
      // Without a conn no loop runs, but the candidate is still filed.
      util::spawn(ex, candidate_recv_loop(shared_from_this(), c, std::move(stop_rx), std::move(started), pc,
                                          c->socket_addr(), recv_loops.add()),
                  "candidate receive loop");
    } else {
      log_internal()->error("[{}]: Can't start due to conn is_none", role_label());
    }
  }
  const NetworkType n = c->network_type();
  bool duplicate = false;
  {
    std::lock_guard lk(local_m);
    auto& list = local_candidates[n];
    duplicate = std::any_of(list.begin(), list.end(), [&](const CandidatePtr& o) { return o->same_as(*c); });
    if (!duplicate) list.push_back(c);
  }
  if (duplicate) {
    auto r = co_await c->close();
    if (!r) log_internal()->warn("[{}]: Failed to close duplicate candidate: {}", role_label(), r.error().display());
    co_return;
  }
  // A candidate filed after close() took the list would keep its receive loop (and close() waiting
  // for it) alive: close() clears done_tx before it takes the list, so one of the two closes it.
  bool agent_closed = false;
  {
    std::lock_guard lk(done_m);
    agent_closed = !done_tx;
  }
  if (agent_closed) {
    {
      std::lock_guard lk(local_m);
      auto& list = local_candidates[n];
      // Compares pointers, so only this candidate is removed. If close() has already taken the
      // list, there is nothing to find.
      list.erase(std::remove(list.begin(), list.end(), c), list.end());
    }
    (void)co_await c->close();
    co_return;
  }
  // Only remotes of the same network type are paired. The candidate is filed before the remotes
  // are read, and insert_remote_candidate works in the mirrored order, so two candidates added at
  // the same time can't miss each other.
  std::vector<CandidatePtr> remotes;
  {
    std::lock_guard lk(remote_m);
    if (auto it = remote_candidates.find(n); it != remote_candidates.end()) remotes = it->second;
  }
  for (auto& r : remotes) co_await add_pair(c, r);
  request_check_round();
  co_await candidate_tx->send(AgentEvent{CandidateMsg{c}});
}

// Parameters are taken by value so that the coroutine frame owns them: the state, candidate and
// conn stay alive until the loop returns.
asio::awaitable<void> candidate_recv_loop(std::shared_ptr<AgentState> st, CandidatePtr c,
                                          util::BroadcastReceiver<util::Unit> stop,
                                          std::optional<util::BroadcastReceiver<util::Unit>> started,
                                          std::shared_ptr<net::PacketConn> conn, net::SocketAddr local_addr,
                                          [[maybe_unused]] util::WaitGroup::Share share) {
  // `share` is held by the frame until the loop ends; close() waits for it.
  if (started) {
    // Index 0 means the checks began, index 1 that the candidate was stopped first.
    auto r = co_await (started->closed() || stop.closed());
    started.reset();
    if (r.index() == 1) co_return;  // stopped before the checks began
  }
  // One coroutine for the whole loop, not a race against the stop signal per datagram: closing
  // the candidate closes its conn, which ends the pending receive with an error. The stop signal
  // is only looked at between datagrams (it also ends a loop whose candidate was filed again).
  std::vector<std::uint8_t> buf(RECEIVE_MTU, 0);
  for (;;) {
    auto got = co_await conn->recv_from(std::span<std::uint8_t>(buf));
    if (!got) co_return;  // closed, or a read failure; the candidate stays filed
    if (stop.is_closed()) co_return;
    // Awaited before the next read because the span points into `buf`, which that read overwrites.
    // Code that needs the bytes for longer has to copy them.
    co_await st->handle_inbound_packets(c, std::span<std::uint8_t>(buf.data(), got->size), got->from,
                                        local_addr);
  }
}

// ------------------------------------------------------------------------------------------------
// Remote candidates

asio::awaitable<bool> AgentState::insert_remote_candidate(CandidatePtr c) {
  // Returns true if the candidate was filed, was already known or took a peer-reflexive one's
  // place, and false only when the cap is reached. A known candidate adds no pairs.
  c->set_clock(clock);
  const NetworkType n = c->network_type();
  CandidatePtr replaced;
  {
    std::lock_guard lk(remote_m);
    auto& list = remote_candidates[n];
    if (std::any_of(list.begin(), list.end(), [&](const CandidatePtr& o) { return o->same_as(*c); })) co_return true;
    // RFC 8445 §7.3.1.3: a signaled candidate for an address the peer's checks taught as
    // peer-reflexive takes that candidate's place, so its own type (and wait) applies.
    if (c->candidate_type() != CandidateType::PeerReflexive) {
      const auto addr = c->socket_addr();
      auto it = std::find_if(list.begin(), list.end(), [&](const CandidatePtr& o) {
        return o->candidate_type() == CandidateType::PeerReflexive && o->socket_addr() == addr;
      });
      if (it != list.end()) {
        replaced = *it;
        *it = c;
      }
    }
  }
  // The pairs are updated after remote_m is released, as replace_remote_in_pairs takes other locks
  // and may suspend. A replacement leaves the list size unchanged, so the cap isn't consulted.
  if (replaced) {
    co_await replace_remote_in_pairs(replaced, c);
    request_check_round();
    co_return true;
  }
  {
    std::lock_guard lk(remote_m);
    auto& list = remote_candidates[n];
    std::size_t total = 0;
    // The cap covers all network types together, not each list separately.
    for (auto& [k, v] : remote_candidates) total += v.size();
    if (total >= MAX_REMOTE_CANDIDATES) {
      logger(kLogAgent)->warn("[{}]: {} remote candidates known already, dropping {}", role_label(),
                              MAX_REMOTE_CANDIDATES, c->display());
      co_return false;
    }
    list.push_back(c);
  }
  std::vector<CandidatePtr> locals;
  {
    std::lock_guard lk(local_m);
    if (auto it = local_candidates.find(n); it != local_candidates.end()) locals = it->second;
  }
  for (auto& l : locals) co_await add_pair(l, c);
  request_check_round();
  co_return true;
}

asio::awaitable<void> AgentState::replace_remote_in_pairs(CandidatePtr old_remote, CandidatePtr new_remote) {
  // The peer was heard on the old candidate; the new one carries that on for the liveness checks.
  if (old_remote->last_received_mono() != MonoTime{}) new_remote->mark_seen(false);
  // Holds old and new pair side by side, so the nominated and selected pointers can be moved once
  // the checklist lock is released.
  std::vector<std::pair<PairPtr, PairPtr>> swapped;
  {
    std::lock_guard lk(conn->checklist_m);
    for (auto& p : conn->checklist) {
      if (p->remote != old_remote) continue;
      // A new pair object takes over the progress of the old one. Without the copied state,
      // request count and nomination flags, a pair that had already succeeded would be checked
      // from the start.
      auto q = std::make_shared<CandidatePair>(p->local, new_remote, p->controlling);
      q->state.store(p->state.load());
      q->binding_request_count.store(p->binding_request_count.load());
      q->nominated.store(p->nominated.load());
      q->nominate_on_binding_success.store(p->nominate_on_binding_success.load());
      swapped.emplace_back(p, q);
      // `p` refers to the checklist slot, so the new pair keeps the old one's position.
      p = q;
    }
  }
  bool selected_changed = false;
  // nominated_pair and the selected pair point at pair objects, so they must follow the swap or
  // they would keep a pair that is no longer in the checklist. Inside this loop `now` is the new
  // pair and hides the now() method.
  for (auto& [was, now] : swapped) {
    {
      std::lock_guard lk(nominated_m);
      if (nominated_pair == was) nominated_pair = now;
    }
    if (load_selected_pair() == was) {
      conn->selected_pair.store(now);
      selected_changed = true;
    }
  }
  log_internal()->debug("[{}]: {} replaces peer-reflexive candidate {} in {} pairs", role_label(),
                        new_remote->display(), old_remote->display(), swapped.size());
  // The handler receives the candidates themselves, so it is told of the new remote. The
  // connection state doesn't change, as the path is the same.
  if (selected_changed) co_await pair_change_tx.send(util::Unit{});
}

CandidatePtr AgentState::find_remote_candidate(NetworkType n, const net::IpAddr& ip, std::uint16_t port) {
  // By address value: one IPv6 address has many text forms, and a ".local" candidate's text is
  // its name while its socket address is the resolved one.
  const net::SocketAddr wanted(ip, port);
  std::lock_guard lk(remote_m);
  auto it = remote_candidates.find(n);
  if (it == remote_candidates.end()) return nullptr;
  for (auto& c : it->second) {
    if (c->socket_addr() == wanted) return c;
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Inbound packets

asio::awaitable<void> AgentState::handle_inbound_packets(CandidatePtr local, std::span<std::uint8_t> packet,
                                                         net::SocketAddr from, net::SocketAddr local_addr) {
  if (!looks_like_stun(packet)) {
    // Media: the logger (a lookup by name under a lock) is fetched only to warn.
    auto r = find_remote_candidate(local->network_type(), from.address(), from.port());
    // Media is accepted only from the address of a filed remote candidate; otherwise it is dropped
    // before it reaches the sink or the buffer.
    if (!r) {
      log_internal()->warn("[{}]: Discarded message, not a valid remote candidate", role_label());
      co_return;
    }
    // Media counts as a sign of life too, so a pair with steady inbound traffic isn't judged
    // silent.
    r->mark_seen(false);
    // A sink takes the datagram here, in this loop's buffer: neither a copy into the queue and out
    // again nor a wake-up of a reader.
    if (conn->packet_sink.call(packet)) {
      conn->bytes_received.fetch_add(packet.size());
      co_return;
    }
    // Used when no sink took the packet. A failed write loses this datagram alone, and the receive
    // loop reads on.
    if (auto w = conn->receive_buffer.write(packet); !w) {
      log_internal()->warn("[{}]: failed to write packet: {}", role_label(), w.error());
    }
    co_return;
  }
  auto log = log_internal();

  auto decoded = stun::Message::decode(packet);
  if (!decoded) {
    log->warn("[{}]: Failed to handle decode ICE from {} to {}: {}", role_label(), socket_addr_text(local_addr),
              socket_addr_text(from), decoded.error().message());
    co_return;
  }
  stun::Message m = std::move(*decoded);
  const auto cls = m.type().cls;
  // Only Binding requests, indications and success responses go further. An error response isn't
  // matched to its request, whose pending entry then runs out by age.
  if (m.type().method != static_cast<std::uint16_t>(stun::Method::Binding) || cls == stun::Class::ErrorResponse) {
    log->trace("[{}]: unhandled STUN from {} to {} class({}) method({})", role_label(), socket_addr_text(from),
               local->display(), class_text(cls), method_text(m.type().method));
    co_return;
  }

  // Role conflicts (RFC 8445 §7.3.1.1) are dropped without an answer; the role never changes.
  if (is_controlling()) {
    if (m.contains(stun::attr::ICE_CONTROLLING)) {
      log->debug("[{}]: inbound controlling request while controlling", role_label());
      co_return;
    }
    // In ICE only the controlling side nominates, so this attribute in a message to a controlling
    // agent also shows that both ends hold the same role.
    if (m.contains(stun::attr::USE_CANDIDATE)) {
      log->debug("[{}]: use-candidate request while controlling", role_label());
      co_return;
    }
  } else if (m.contains(stun::attr::ICE_CONTROLLED)) {
    log->debug("[{}]: inbound controlled request while controlled", role_label());
    co_return;
  }

  // May be null, and each class treats that differently: a success response is dropped, a request
  // creates a peer-reflexive candidate, and an indication has no effect.
  auto remote = find_remote_candidate(local->network_type(), from.address(), from.port());

  if (cls == stun::Class::SuccessResponse) {
    std::string pwd;
    {
      std::lock_guard lk(credentials_m);
      // The peer signs its responses with its own password, which is the remote one here. It is
      // copied so the lock isn't held while the handlers run.
      pwd = credentials.remote_pwd;
    }
    if (auto r = check_inbound_integrity(m, pwd); !r) {
      log->warn("[{}]: discard message from ({}), {}", role_label(), socket_addr_text(from), r.error().display());
      co_return;
    }
    if (!remote) {
      log->warn("[{}]: discard success message from ({}), no such remote", role_label(), socket_addr_text(from));
      co_return;
    }
    // Marked before the selector runs, so the pair it may select is never judged silent.
    remote->mark_seen(false);
    if (is_controlling()) co_await controlling_on_success(std::move(m), local, remote, from);
    else co_await controlled_on_success(std::move(m), local, remote, from);
    co_return;
  }

  if (cls == stun::Class::Request) {
    std::string expected_user, pwd;
    {
      std::lock_guard lk(credentials_m);
      expected_user = credentials.local_ufrag + ":" + credentials.remote_ufrag;
      pwd = credentials.local_pwd;
    }
    auto checked = check_inbound_username(m, expected_user);
    // Integrity is checked only when the username fits, and the first error is the one logged.
    if (checked) checked = check_inbound_integrity(m, pwd);
    if (!checked) {
      log->warn("[{}]: discard message from ({}), {}", role_label(), socket_addr_text(from), checked.error().display());
      co_return;
    }
    if (!remote) {
      // A valid request from an unknown address reveals a path that was not signaled. The
      // candidate is made only after both checks above pass, and it takes the component of the
      // local candidate that received the request.
      PrflxCandidateConfig cfg;
      cfg.base.network = "udp4";  // the family is taken from the address
      cfg.base.address = from.address().to_string();
      cfg.base.port = from.port();
      cfg.base.component = local->component();
      auto made = make_prflx_candidate(std::move(cfg));
      if (!made) {
        log->error("[{}]: Failed to create new remote prflx candidate ({})", role_label(), made.error().display());
        co_return;
      }
      log->debug("[{}]: adding a new peer-reflexive candidate: {} ", role_label(), socket_addr_text(from));
      remote = *made;
      // Filing also pairs the new remote with the local candidates of its type and asks for a
      // check round, before the request reaches its handler.
      const bool filed = co_await insert_remote_candidate(remote);
      if (!filed) co_return;  // at the cap: not answered
    }
    log->trace("[{}]: inbound STUN (Request) from {} to {}", role_label(), socket_addr_text(from), local->display());
    remote->mark_seen(false);
    if (is_controlling()) co_await controlling_on_binding_request(std::move(m), local, remote);
    else co_await controlled_on_binding_request(std::move(m), local, remote);
    co_return;
  }

  // Indication: only proves the peer is there.
  if (remote) remote->mark_seen(false);
}

// ------------------------------------------------------------------------------------------------
// Event delivery

asio::awaitable<void> deliver_pair_changes(std::weak_ptr<AgentState> weak, util::Receiver<util::Unit> rx) {
  // Holds only a weak pointer while waiting, so this routine doesn't keep the agent alive. It ends
  // when the channel closes or the state is gone.
  for (;;) {
    auto notice = co_await rx.recv();
    if (!notice) co_return;
    auto st = weak.lock();
    if (!st) co_return;
    auto h = st->on_selected_pair_change.get();
    // The notice carries no pair, so the current one is read here. After two quick changes the
    // handler may get the latest pair twice and miss the one between; after a clear there is no
    // call.
    auto p = st->load_selected_pair();
    // Released before the handler runs, so a handler that takes long doesn't prolong the life of
    // the state.
    st.reset();
    if (h && p) co_await (*h)(p->local, p->remote);
  }
}

// The next event isn't received until the handler for this one has finished, so handlers see
// events one at a time and in order. An event that arrives while no handler is set is consumed and
// lost.
asio::awaitable<void> deliver_state_and_candidates(std::weak_ptr<AgentState> weak, util::Receiver<AgentEvent> rx) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return;
    auto st = weak.lock();
    if (!st) co_return;
    if (auto* s = std::get_if<ConnectionState>(&*ev)) {
      auto h = st->on_connection_state_change.get();
      st.reset();
      if (h) co_await (*h)(*s);
    } else {
      auto h = st->on_candidate.get();
      st.reset();
      if (h) co_await (*h)(std::get<CandidateMsg>(std::move(*ev)));
    }
  }
}

// Two separate coroutines, so a pair-change handler that is suspended doesn't hold back state and
// candidate events. The shared pointer becomes a weak one at each call.
void start_event_routines(const std::shared_ptr<AgentState>& st, AgentState::Receivers rx) {
  util::spawn(st->ex, deliver_pair_changes(st, std::move(rx.pair_change_rx)), "pair change delivery");
  util::spawn(st->ex, deliver_state_and_candidates(st, std::move(rx.event_rx)), "event delivery");
}

}  // namespace glacis
