/*
 * Carries payloads between the layer above and the agent's candidate pairs. A send is refused when
 * the connection is closed or the data looks like STUN; otherwise pair_for_send picks a pair, the
 * bytes go straight to its local socket, and note_sent does the accounting. Receiving drains
 * receive_buffer, one packet per call. The selected pair, the checklist under checklist_m and the
 * atomic counters are the state these paths share.
 */
#include "agent/agent_transport.hpp"

namespace glacis {

namespace {
IoError other(std::string t) { return IoError{IoErrorKind::Other, std::move(t)}; }

// The lock is held for the whole scan. The strict comparison keeps the earlier pair on a tie, so
// of priorities 5, 9, 9 the second entry wins, and the !best test lets a first pair of priority 0
// be chosen.
PairPtr best_pair(std::mutex& m, const std::vector<PairPtr>& list, bool valid_only) {
  std::lock_guard lk(m);
  PairPtr best;
  std::uint64_t best_prio = 0;
  for (auto& p : list) {
    const auto s = p->get_state();
    // With valid_only a pair has to be Succeeded; without it only Failed pairs are skipped, so
    // pairs still being checked qualify.
    if (valid_only ? s != CandidatePairState::Succeeded : s == CandidatePairState::Failed) continue;
    const auto prio = p->priority();
    if (!best || prio > best_prio) {
      best = p;
      best_prio = prio;
    }
  }
  return best;
}
}  // namespace

PairPtr IceConn::best_valid_pair() { return best_pair(checklist_m, checklist, true); }
PairPtr IceConn::best_available_pair() { return best_pair(checklist_m, checklist, false); }

boost::asio::awaitable<IceResult<std::size_t>> pair_write(PairPtr pair, std::vector<std::uint8_t> bytes) {
  co_return co_await pair->local->send_packet(std::move(bytes), pair->remote);
}

boost::asio::awaitable<IoResult<void>> IceConn::connect(net::SocketAddr) {
  co_return std::unexpected(other("Not applicable"));
}

boost::asio::awaitable<IoResult<std::size_t>> IceConn::recv(std::span<std::uint8_t> buf) {
  // The flag is read once, before the wait. A reader that is already waiting is released by
  // receive_buffer closing, and that error text is passed on as an Other error. Failed reads,
  // "buffer: short" included, add nothing to bytes_received.
  if (closed.load()) co_return std::unexpected(other("Conn is closed"));
  auto r = co_await receive_buffer.read(buf);
  if (!r) co_return std::unexpected(other(r.error()));
  bytes_received.fetch_add(*r);
  co_return *r;
}

boost::asio::awaitable<IoResult<std::pair<std::size_t, net::SocketAddr>>> IceConn::recv_from(
    std::span<std::uint8_t> buf) {
  auto p = selected_pair.load();
  // Without a selected pair this fails at once instead of waiting for a packet.
  if (!p) co_return std::unexpected(other("Not applicable"));
  const auto from = p->remote->socket_addr();
  auto r = co_await recv(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{*r, from};
}

namespace {
// Matches a full 20-byte STUN header by its magic cookie in bytes 4 to 7. Message type and length
// are not examined, so any payload with those four bytes in place is treated as STUN.
bool is_stun(std::span<const std::uint8_t> data) {
  return data.size() >= 20 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 && data[7] == 0x42;
}
}  // namespace

// The pair a payload goes out on, or none (counted as dropped).
PairPtr IceConn::pair_for_send(std::size_t bytes) {
  auto p = selected_pair.load();
  // Before selection only a pair whose check succeeded may carry media: an address that never
  // answered a check has not consented to receive it (RFC 7675 §5.1).
  if (!p) p = best_valid_pair();
  if (!p) bytes_dropped.fetch_add(bytes);
  return p;
}

void IceConn::note_sent(const PairPtr& p, std::size_t bytes) {
  p->local->mark_seen(true);
  bytes_sent.fetch_add(bytes);
}

boost::asio::awaitable<IoResult<std::size_t>> IceConn::send(std::span<const std::uint8_t> data) {
  if (closed.load()) co_return std::unexpected(other("Conn is closed"));
  // STUN goes out only through the agent's own checks and answers.
  if (is_stun(data)) co_return std::unexpected(other("ErrIceWriteStunMessage"));
  auto p = pair_for_send(data.size());
  // Having no pair is not an error: the caller gets 0, and pair_for_send has already counted the
  // payload as dropped.
  if (!p) co_return 0;
  // Straight to the pair's socket: the caller's buffer outlives this call, so neither a copy nor
  // the candidate's own send coroutine is needed (the same bookkeeping as send_packet).
  auto pc = p->local->conn();
  std::size_t sent = 0;
  if (pc) {
    auto r = co_await pc->send_to(data, p->remote->socket_addr());
    // A failed send leaves before note_sent, so neither the last-sent times nor bytes_sent move.
    if (!r) co_return std::unexpected(other(IceError::util(r.error().message()).display()));
    sent = *r;
  }
  note_sent(p, data.size());
  co_return sent;
}

std::optional<IoResult<std::size_t>> IceConn::try_send(std::span<const std::uint8_t> data) {
  if (closed.load()) return std::unexpected(other("Conn is closed"));
  if (is_stun(data)) return std::unexpected(other("ErrIceWriteStunMessage"));
  auto p = pair_for_send(data.size());
  if (!p) return 0;
  std::size_t sent = 0;
  if (const auto& pc = p->local->conn()) {
    auto r = pc->try_send_to(data, p->remote->socket_addr());
    // The empty outer optional means "would have to wait". Nothing has been counted yet, so the
    // caller can repeat the payload through send() without counting it twice.
    if (!r) return std::nullopt;
    if (!*r) return std::unexpected(other(IceError::util(r->error().message()).display()));
    sent = **r;
  }
  note_sent(p, data.size());
  return sent;
}

boost::asio::awaitable<IoResult<std::size_t>> IceConn::send_to(std::span<const std::uint8_t>, net::SocketAddr) {
  co_return std::unexpected(other("Not applicable"));
}

IoResult<net::SocketAddr> IceConn::local_addr() const {
  auto p = selected_pair.load();
  // Only the selected pair counts here, so this can fail while send is already using a succeeded
  // pair.
  if (!p) return std::unexpected(IoError{IoErrorKind::AddrNotAvailable, "Addr Not Available"});
  return p->local->socket_addr();
}

std::optional<net::SocketAddr> IceConn::remote_addr() const {
  auto p = selected_pair.load();
  if (!p) return std::nullopt;
  return p->remote->socket_addr();
}

boost::asio::awaitable<IoResult<void>> IceConn::close() { co_return IoResult<void>{}; }

}  // namespace glacis
