/*
 * Runs one STUN request to its end. transact sends the request, works out an absolute deadline for
 * that send and lets wait_answer read datagrams until a match, a failure or the deadline; only the
 * deadline leads to another send. Both coroutines hold the connection and the clock as shared
 * pointers, which keeps them alive while suspended.
 */
#include "stun/client.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace glacis::stun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Adds the doubling waits after the sends before the last, then Rm × RTO. With rto 100 ms, rc 3
// and rm 4 that is 100 + 200 + 400 = 700 ms.
std::chrono::milliseconds Retransmit::total() const {
  std::chrono::milliseconds t{0}, wait = rto;
  for (unsigned i = 1; i < std::max(rc, 1u); ++i) {
    t += wait;
    wait *= 2;
  }
  return t + rto * rm;
}

namespace {

// Why the receive stopped: an answer of ours, the deadline, or a failure.
struct Waited {
  std::optional<Message> answer;
  std::optional<TransactError> error;
  bool deadline = false;
};

asio::awaitable<Waited> wait_answer(std::shared_ptr<net::PacketConn> conn, std::shared_ptr<net::Clock> clock,
                                    net::SocketAddr server, TransactionId tid, net::Clock::MonoTime until) {
  std::vector<std::uint8_t> buf(kAnswerBufferSize, 0);
  const std::span<std::uint8_t> view(buf);
  for (;;) {
    // Whichever finishes first cancels the other. The deadline is a fixed point in time, so
    // datagrams passed over below do not prolong the wait.
    auto op = conn->recv_from(view) || clock->sleep_until(until);
    auto got = co_await std::move(op);
    if (got.index() == 1) co_return Waited{std::nullopt, std::nullopt, true};
    auto r = std::get<0>(std::move(got));
    if (!r) co_return Waited{std::nullopt, TransactError{TransactErrorKind::Receive, r.error().message()}, false};
    if (r->from != server) continue;
    ByteView packet(buf.data(), r->size);
    if (!is_stun_message(packet)) continue;  // ChannelData or other traffic on a shared port
    auto m = Message::decode(packet);
    if (!m) co_return Waited{std::nullopt, TransactError{TransactErrorKind::Decode, m.error().text}, false};
    if (m->transaction_id() != tid) continue;  // a late answer to an earlier transaction
    co_return Waited{std::move(*m), std::nullopt, false};
  }
}

}  // namespace

asio::awaitable<TransactResult<Message>> transact(std::shared_ptr<net::PacketConn> conn,
                                                  std::shared_ptr<net::Clock> clock, net::SocketAddr server,
                                                  Message request, Retransmit policy) {
  const unsigned sends = std::max(policy.rc, 1u);
  // Each send repeats these bytes and so the transaction ID, which lets a late answer to an
  // earlier send complete the exchange.
  const std::span<const std::uint8_t> wire(request.bytes());
  auto wait = policy.rto;
  for (unsigned i = 1; i <= sends; ++i) {
    auto sent = co_await conn->send_to(wire, server);
    if (!sent) co_return std::unexpected(TransactError{TransactErrorKind::Send, sent.error().message()});
    // With the defaults the sixth send waits 16 s, but the seventh and last only 16 × 500 ms = 8
    // s.
    const auto this_wait = i == sends ? policy.rto * policy.rm : wait;
    wait *= 2;
    const auto until = clock->now() + this_wait;
    auto w = co_await wait_answer(conn, clock, server, request.transaction_id(), until);
    if (w.answer) co_return std::move(*w.answer);
    if (w.error) co_return std::unexpected(std::move(*w.error));
  }
  co_return std::unexpected(TransactError{TransactErrorKind::Timeout, "deadline has elapsed"});
}

}  // namespace glacis::stun
