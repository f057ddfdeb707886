// The pair selectors of the two roles (RFC 8445 §7.2.5 regular nomination, §7.3.1.4 triggered checks
// and §7.3.1.5 USE-CANDIDATE on the controlled side). The role flag picks the variant at every call.
#include "agent/agent_internal.hpp"
#include "agent/agent_transport.hpp"

namespace glacis {

namespace {
auto log_selector() { return logger(kLogSelector); }
}  // namespace

stun::StunResult<stun::Message> AgentState::build_check(const IceCandidate& local, bool use_candidate) {
  Credentials cred;
  {
    std::lock_guard lk(credentials_m);
    cred = credentials;
  }
  stun::Message m(stun::BINDING_REQUEST);
  auto r = m.add_username(cred.remote_ufrag + ":" + cred.local_ufrag);
  if (r && use_candidate) r = m.add_use_candidate();
  if (r) r = is_controlling() ? m.add_ice_controlling(tie_breaker.load()) : m.add_ice_controlled(tie_breaker.load());
  if (r) r = m.add_priority(local.priority());
  if (r) r = m.add_message_integrity(std::string_view(cred.remote_pwd));
  if (r) r = m.add_fingerprint();
  if (!r) return std::unexpected(r.error());
  return m;
}

// RFC 8445 §7.3.1.4: a check from the peer on a pair whose own checks ran out shows the path
// works now; the pair goes back to Waiting with a fresh budget of requests.
bool AgentState::revive_failed_pair(CandidatePair& p) {
  if (p.get_state() != CandidatePairState::Failed) return false;
  p.binding_request_count.store(0);
  p.set_state(CandidatePairState::Waiting);
  log_selector()->trace("[{}]: check received on failed pair {}, checking it again", role_label(), p.display());
  return true;
}

asio::awaitable<void> AgentState::ping_pair(CandidatePtr local, CandidatePtr remote) {
  auto m = build_check(*local, false);
  if (!m) {
    log_selector()->error("{}", m.error().message());
    co_return;
  }
  co_await send_binding_request(std::move(*m), std::move(local), std::move(remote));
}

asio::awaitable<void> AgentState::controlling_start() {
  {
    std::lock_guard lk(nominated_m);
    nominated_pair.reset();
  }
  std::lock_guard lk(start_time_m);
  start_time = now();
  co_return;
}

bool AgentState::is_nominatable(const IceCandidate& c) {
  MonoTime start;
  {
    std::lock_guard lk(start_time_m);
    start = start_time;
  }
  const Duration elapsed = elapsed_since(now(), start);
  Duration wait{};
  switch (c.candidate_type()) {
    case CandidateType::Host: wait = host_acceptance_wait; break;
    case CandidateType::ServerReflexive: wait = srflx_acceptance_wait; break;
    case CandidateType::PeerReflexive: wait = prflx_acceptance_wait; break;
    case CandidateType::Relay: wait = relay_acceptance_wait; break;
    default:
      log_selector()->error("is_nominatable invalid candidate type {}", fmt_candidate_type(c.candidate_type()));
      return false;
  }
  return elapsed > wait;
}

asio::awaitable<void> AgentState::send_nomination() {
  PairPtr p;
  {
    std::lock_guard lk(nominated_m);
    p = nominated_pair;
  }
  if (!p) co_return;
  auto m = build_check(*p->local, true);
  if (!m) {
    log_selector()->error("{}", m.error().message());
    co_return;
  }
  log_selector()->trace("ping STUN (nominate candidate pair from {} to {}", p->local->display(), p->remote->display());
  co_await send_binding_request(std::move(*m), p->local, p->remote);
}

// Both roles once a pair is selected: judge its liveness, then keep it alive.
asio::awaitable<void> AgentState::upkeep_selected_pair() {
  const bool selected = co_await assess_selected_pair();  // not inside the if: GCC 12 loops on that
  if (selected) {
    log_selector()->trace("[{}]: checking keepalive", role_label());
    co_await check_keepalive();
  }
}

asio::awaitable<void> AgentState::controlling_contact() {
  if (lite.load()) log_selector()->trace("now falling back to full agent");
  bool nominated = false;
  {
    std::lock_guard lk(nominated_m);
    nominated = nominated_pair != nullptr;
  }
  if (load_selected_pair()) {
    co_await upkeep_selected_pair();
    co_return;
  }
  if (nominated) {
    co_await send_nomination();
    co_return;
  }
  if (co_await nominate_best_valid_pair()) co_return;
  co_await ping_every_pair();
}

asio::awaitable<bool> AgentState::nominate_best_valid_pair() {
  auto best = conn->best_valid_pair();
  if (!best || !is_nominatable(*best->local) || !is_nominatable(*best->remote)) co_return false;
  // The checklist lock is not held between the two looks: take the newest best pair.
  if (auto p = conn->best_valid_pair()) {
    log_selector()->trace("Nominatable pair found, nominating ({}, {})", p->local->display(), p->remote->display());
    p->nominated = true;
    std::lock_guard lk(nominated_m);
    nominated_pair = p;
  }
  co_await send_nomination();
  co_return true;
}

std::optional<PendingBindingRequest> AgentState::match_success(const stun::Message& m, const CandidatePtr& local,
                                                               const CandidatePtr& remote,
                                                               const net::SocketAddr& from) {
  auto req = take_pending_request(m.transaction_id());
  if (!req) {
    log_selector()->warn("discard message from ({}), unknown TransactionID 0x{}", remote->display(),
                         stun::to_hex(m.transaction_id()));
    return std::nullopt;
  }
  if (req->destination != from) {
    log_selector()->debug("discard message: transaction source and destination does not match expected({}), actual({})",
                          socket_addr_text(req->destination), remote->display());
    return std::nullopt;
  }
  log_selector()->trace("inbound STUN (SuccessResponse) from {} to {}", remote->display(), local->display());
  return req;
}

asio::awaitable<void> AgentState::controlling_on_success(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                                         net::SocketAddr from) {
  auto req = match_success(m, local, remote, from);
  if (!req) co_return;
  const bool none_selected = load_selected_pair() == nullptr;
  auto p = find_pair(local, remote);
  if (!p) {
    log_selector()->error("Success response from invalid candidate pair");
    co_return;
  }
  p->set_state(CandidatePairState::Succeeded);
  log_selector()->trace("Found valid candidate pair: {}, pair state: {}, use candidate: {}, {}", p->display(),
                        static_cast<int>(p->get_state()), req->is_use_candidate, none_selected);
  if (req->is_use_candidate) {
    if (none_selected) co_await select_pair(p);
    co_return;
  }
  // A pair that has just become valid is nominated at once when it may be (its acceptance waits
  // are over), not at the next round of the check loop.
  if (!none_selected) co_return;
  {
    std::lock_guard lk(nominated_m);
    if (nominated_pair) co_return;
  }
  co_await nominate_best_valid_pair();
}

asio::awaitable<void> AgentState::controlling_on_binding_request(stun::Message m, CandidatePtr local,
                                                                 CandidatePtr remote) {
  co_await send_binding_success(m, local, remote);
  log_selector()->trace("controlling selector: binding success sent");
  auto p = find_pair(local, remote);
  if (!p) {
    log_selector()->trace("controlling selector: pair added");
    co_await add_pair(local, remote);
    p = find_pair(local, remote);
    if (!p) co_return;  // the checklist is full
    p->triggered_check_sent = true;
    co_await ping_pair(local, remote);  // the triggered check
    co_return;
  }
  // RFC 8445 §7.3.1.4: the peer's check shows the path is open now (its NAT lets our answer, and so
  // our check, through), so the pair is checked at once rather than at the next round. Once per
  // pair: the peer answers our check with a triggered check of its own, and two agents that never
  // validate each other's answers must not bounce checks at the speed of the network.
  const bool revived = revive_failed_pair(*p);
  const auto state = p->get_state();
  const bool open = state == CandidatePairState::Waiting || state == CandidatePairState::InProgress;
  if (revived || (open && !p->triggered_check_sent.exchange(true))) {
    co_await ping_pair(local, remote);  // the triggered check
    co_return;
  }
  bool none_nominated = false;
  {
    std::lock_guard lk(nominated_m);
    none_nominated = nominated_pair == nullptr;
  }
  log_selector()->trace("controlling selector: after pair lookup {}, pair state: {}, {}", p->display(),
                        static_cast<int>(p->get_state()), none_nominated);
  if (p->get_state() != CandidatePairState::Succeeded || !none_nominated || load_selected_pair()) co_return;
  auto best = conn->best_available_pair();
  if (!best) {
    log_selector()->trace("No best pair available");
    co_return;
  }
  log_selector()->trace("controlling selector: best available pair {}", best->display());
  if (!(best->local->same_as(*p->local) && best->remote->same_as(*p->remote))) co_return;
  if (!is_nominatable(*p->local) || !is_nominatable(*p->remote)) co_return;
  log_selector()->trace("The candidate ({}, {}) is the best candidate available, marking it as nominated",
                        p->local->display(), p->remote->display());
  {
    std::lock_guard lk(nominated_m);
    nominated_pair = p;
  }
  co_await send_nomination();
}

asio::awaitable<void> AgentState::controlled_contact() {
  if (lite.load()) {
    co_await assess_selected_pair();
    co_return;
  }
  if (load_selected_pair()) {
    co_await upkeep_selected_pair();
    co_return;
  }
  co_await ping_every_pair();
}

asio::awaitable<void> AgentState::controlled_on_success(stun::Message m, CandidatePtr local, CandidatePtr remote,
                                                        net::SocketAddr from) {
  if (!match_success(m, local, remote, from)) co_return;
  auto p = find_pair(local, remote);
  if (!p) {
    log_selector()->error("Success response from invalid candidate pair");
    co_return;
  }
  p->set_state(CandidatePairState::Succeeded);
  log_selector()->trace("Found valid candidate pair: {}", p->display());
  if (p->nominate_on_binding_success.load() && !load_selected_pair()) co_await select_pair(p);
}

asio::awaitable<void> AgentState::controlled_on_binding_request(stun::Message m, CandidatePtr local,
                                                                CandidatePtr remote) {
  auto p = find_pair(local, remote);
  if (!p) {
    co_await add_pair(local, remote);
    p = find_pair(local, remote);
    if (!p) co_return;  // the checklist is full
  }
  revive_failed_pair(*p);  // the triggered check follows the answer below
  if (m.contains(stun::attr::USE_CANDIDATE)) {
    if (p->get_state() == CandidatePairState::Succeeded) {
      if (!load_selected_pair()) co_await select_pair(p);
    } else {
      p->nominate_on_binding_success = true;
    }
  }
  co_await send_binding_success(m, local, remote);
  co_await ping_pair(local, remote);
}

}  // namespace glacis
