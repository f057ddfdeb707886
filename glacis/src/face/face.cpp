// The public face over the internal agent: each call forwards to IceAgent / IceConn, converting
// handles, candidates and credentials on the way. No state of its own.
#include "face/face_access.hpp"

#include "agent/agent.hpp"
#include "agent/agent_transport.hpp"
#include "candidate/candidate.hpp"

namespace glacis {

namespace asio = boost::asio;
using detail::FaceAccess;

// ---- cancel

void Canceller::cancel() {
  // A handle without a send side ignores the call. The result of `try_send` is dropped, so the
  // caller learns nothing about delivery.
  if (c_) c_->tx.try_send(util::Unit{});
}

CancelToken::CancelToken() {
  auto [tx, rx] = util::make_channel<util::Unit>();
  // The sender is stored beside its own receiver. Dropped here, it would leave the channel without
  // a sender, and a wait on the token could end as if it had been cancelled.
  c_ = std::make_shared<detail::CancelRecv>(detail::CancelRecv{std::move(rx), std::move(tx)});
}

std::pair<Canceller, CancelToken> make_cancel() {
  auto [tx, rx] = util::make_channel<util::Unit>();
  // The channel's sender goes to the Canceller and `never` stays empty, so unlike a default token
  // this one does not hold its own channel open.
  return {FaceAccess::canceller(std::make_shared<detail::CancelSend>(detail::CancelSend{std::move(tx)})),
          FaceAccess::token(std::make_shared<detail::CancelRecv>(detail::CancelRecv{std::move(rx), std::nullopt}))};
}

// ---- candidates

IceResult<std::shared_ptr<Candidate>> parse_candidate(std::string_view line) {
  auto c = parse_candidate_line(line);
  if (!c) return std::unexpected(c.error());
  // Only the pointer type changes: the object is still an IceCandidate, which lets
  // `accept_remote_candidate` cast it back without parsing again.
  return std::shared_ptr<Candidate>(*c);
}

// ---- connection

Connection::Connection(std::shared_ptr<IceConn> conn, std::weak_ptr<const AgentState> agent)
    : conn_(std::move(conn)), agent_(std::move(agent)) {}

// The awaitable starts only when awaited and `data` is a view, so the bytes and this Connection
// must both stay alive until the call completes.
asio::awaitable<IoResult<std::size_t>> Connection::send(std::span<const std::uint8_t> data) {
  co_return co_await conn_->send(data);
}

void Connection::set_packet_sink(std::function<void(std::span<std::uint8_t>)> sink) {
  conn_->packet_sink.set(std::move(sink));
}

std::optional<IoResult<std::size_t>> Connection::try_send(std::span<const std::uint8_t> data) { return conn_->try_send(data); }

// `buf` is borrowed in the same way: it must stay valid and untouched until the awaited result is
// there.
asio::awaitable<IoResult<std::size_t>> Connection::receive(std::span<std::uint8_t> buf) {
  co_return co_await conn_->recv(buf);
}

ConnectionState Connection::state() const {
  // The agent's state is held weakly, so a Connection does not keep it alive. Once it is gone, the
  // lock yields null and the answer is Closed.
  auto st = agent_.lock();
  return st ? st->state() : ConnectionState::Closed;
}

asio::awaitable<IoResult<void>> Connection::close() { co_return co_await conn_->close(); }

// ---- agent

Agent::Agent(std::shared_ptr<IceAgent> impl) : impl_(std::move(impl)) {}

asio::awaitable<IceResult<std::shared_ptr<Agent>>> Agent::create(IceAgentConfig cfg) {
  auto made = co_await create_ice_agent(std::move(cfg));
  // The public handle is made only around a working inner agent; on failure the caller gets the
  // inner error and no Agent.
  if (!made) co_return std::unexpected(made.error());
  co_return FaceAccess::wrap(std::move(*made));
}

void Agent::on_connection_state_change(StateHandler h) { impl_->on_connection_state_change(std::move(h)); }

namespace {
std::optional<std::shared_ptr<Candidate>> to_public(const CandidateMsg& c) {
  // An empty message is passed on as nullopt, because dereferencing it below would be undefined.
  if (!c) return std::nullopt;
  return std::shared_ptr<Candidate>(*c);
}
}  // namespace

void Agent::on_candidate(CandidateHandler h) {
  // An empty handler has to be caught before wrapping: inside the lambda it would look like a set
  // one, and the first candidate would then call an empty function.
  if (!h) return impl_->on_candidate(nullptr);
  impl_->on_candidate([h = std::move(h)](CandidateMsg c) { return h(to_public(c)); });
}

void Agent::on_selected_pair_change(PairHandler h) {
  // Tested first for the same reason as in `on_candidate`. The lambda is needed because the inner
  // agent hands out CandidatePtr and the handler takes the public pointer type.
  if (!h) return impl_->on_selected_pair_change(nullptr);
  impl_->on_selected_pair_change([h = std::move(h)](CandidatePtr local, CandidatePtr remote) {
    return h(std::move(local), std::move(remote));
  });
}

IceResult<void> Agent::gather_candidates() { return impl_->gather_candidates(); }

asio::awaitable<std::vector<std::shared_ptr<Candidate>>> Agent::local_candidates() {
  auto list = co_await impl_->get_local_candidates();
  // The range constructor converts pointer by pointer. The candidates themselves are not copied,
  // so the caller shares these objects and may pass one straight to another agent's
  // `accept_remote_candidate`.
  co_return std::vector<std::shared_ptr<Candidate>>(list.begin(), list.end());
}

IceResult<void> Agent::accept_remote_candidate(std::shared_ptr<Candidate> c) {
  if (!c) return ice_fail(IceError::other("no candidate"));
  // A candidate with a socket is some agent's local one: filing that object here would let this
  // agent stamp, resolve or close it, so a copy is made from its line.
  auto ice = std::dynamic_pointer_cast<IceCandidate>(c);
  // The cast gives null for a Candidate that is not an IceCandidate, and that case takes the same
  // way through the text line. The null test must stand first, as `conn()` is called on the
  // result. An IceCandidate without a socket skips the block and is passed on as the caller's own
  // object.
  if (!ice || ice->conn()) {
    auto parsed = parse_candidate_line(c->format_candidate_line());
    if (!parsed) return std::unexpected(parsed.error());
    ice = *parsed;
  }
  return impl_->accept_remote_candidate(std::move(ice));
}

// The strings are taken by value so that the coroutine frame owns them; references could dangle
// while the call is suspended.
asio::awaitable<IceResult<void>> Agent::set_remote_credentials(std::string ufrag, std::string pwd) {
  co_return co_await impl_->set_remote_credentials(std::move(ufrag), std::move(pwd));
}

asio::awaitable<IceCredentials> Agent::local_credentials() {
  auto [u, p] = co_await impl_->get_local_credentials();
  co_return IceCredentials{std::move(u), std::move(p)};
}

asio::awaitable<IceCredentials> Agent::remote_credentials() {
  auto [u, p] = co_await impl_->get_remote_credentials();
  co_return IceCredentials{std::move(u), std::move(p)};
}

asio::awaitable<IceResult<void>> Agent::restart(std::string ufrag, std::string pwd) {
  co_return co_await impl_->restart(std::move(ufrag), std::move(pwd));
}

asio::awaitable<IceResult<void>> Agent::close() { co_return co_await impl_->close(); }

asio::awaitable<IceResult<Connection>> Agent::dial(CancelToken cancel, std::string remote_ufrag,
                                                   std::string remote_pwd) {
  auto rx = FaceAccess::receiver(cancel);  // GCC 12: no class temporary inside a co_await expression
  auto conn = co_await impl_->dial(rx, std::move(remote_ufrag), std::move(remote_pwd));
  if (!conn) co_return std::unexpected(conn.error());
  // `impl_` is read again after the wait, so this Agent must outlive the dial. The state is passed
  // as a weak pointer, which is what `Connection::state` locks.
  co_return FaceAccess::wrap(std::move(*conn), impl_->internal);
}

// Takes the same path as `dial`, with the same lifetime rule; only the inner call differs.
asio::awaitable<IceResult<Connection>> Agent::accept(CancelToken cancel, std::string remote_ufrag,
                                                     std::string remote_pwd) {
  auto rx = FaceAccess::receiver(cancel);  // GCC 12: no class temporary inside a co_await expression
  auto conn = co_await impl_->accept(rx, std::move(remote_ufrag), std::move(remote_pwd));
  if (!conn) co_return std::unexpected(conn.error());
  co_return FaceAccess::wrap(std::move(*conn), impl_->internal);
}

ConnectionState Agent::connection_state() const { return impl_->connection_state(); }
GatheringState Agent::gathering_state() const { return impl_->gathering(); }
std::uint64_t Agent::bytes_sent() const { return impl_->get_bytes_sent(); }
std::uint64_t Agent::bytes_received() const { return impl_->get_bytes_received(); }

std::optional<SelectedPair> Agent::selected_pair() const {
  auto p = impl_->selected_pair();
  if (!p) return std::nullopt;
  // `nominated` is loaded once, so the result is a snapshot: a later nomination does not show in
  // it, and the caller has to ask again.
  return SelectedPair{p->local, p->remote, p->nominated.load()};
}

asio::awaitable<std::vector<CandidatePairStats>> Agent::candidate_pair_stats() {
  co_return co_await impl_->candidate_pair_stats();
}
asio::awaitable<std::vector<CandidateStats>> Agent::local_candidate_stats() {
  co_return co_await impl_->local_candidate_stats();
}
asio::awaitable<std::vector<CandidateStats>> Agent::remote_candidate_stats() {
  co_return co_await impl_->remote_candidate_stats();
}

}  // namespace glacis
