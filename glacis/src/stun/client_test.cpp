/*
 * Tests the client transaction and the mapped-address query against a scripted server on a virtual
 * network. Rig builds two hosts and starts serve, which logs the arrival time of each datagram and
 * hands decoded requests to the answer callback the test has installed; the callback decides what
 * goes back. The callback must be set before the transaction runs, because with none set the
 * server stays silent. Times come from the harness clock, so schedules can be compared exactly.
 */
#include "stun/client.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "agent/agent_test_support.hpp"
#include "stun/query.hpp"

namespace glacis::stun {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
namespace asio = boost::asio;
net::IpAddr ip(const char* s) { return asio::ip::make_address(s); }

// A STUN server on the virtual network: records when each request arrived and lets the test decide
// what (if anything) goes back, from which of its two sockets.
struct Server {
  std::shared_ptr<net::PacketConn> main, side;
  std::vector<std::chrono::milliseconds> arrivals;
  // Called with the request's number (1-based) and the request; sends whatever it wants.
  std::function<asio::awaitable<void>(Server&, int, Message, net::SocketAddr)> answer;
  // Used by the query test alone, whose answer callback calls it to build the reply; serve itself
  // never looks at it.
  std::function<std::optional<Message>(const Message&, net::SocketAddr)> reply;
};

asio::awaitable<void> serve(std::shared_ptr<Server> s, std::shared_ptr<net::Clock> clock, net::Clock::MonoTime t0) {
  std::vector<std::uint8_t> buf(1500);
  // The number counts datagrams received, including those that do not decode or find no callback.
  for (int n = 1;; ++n) {
    auto r = co_await s->main->recv_from(buf);
    // A failed receive is the only way out of the loop.
    if (!r) co_return;
    s->arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0));
    auto m = Message::decode(ByteView(buf.data(), r->size));
    if (!m || !s->answer) continue;
    co_await s->answer(*s, n, std::move(*m), r->from);
  }
}

// The message is taken by value so that it lives in the coroutine frame until the send has
// finished.
asio::awaitable<void> send_msg(std::shared_ptr<net::PacketConn> c, Message m, net::SocketAddr to) {
  std::span<const std::uint8_t> wire(m.bytes());
  (void)co_await c->send_to(wire, to);
}

// Copies the request's transaction ID, without which the client would pass the answer over. The
// address is a parameter so that a test can plant a wrong one and notice if that answer is taken.
Message mapped_answer(const Message& req, net::SocketAddr seen, bool xor_form = true) {
  Message a(BINDING_SUCCESS, req.transaction_id());
  if (xor_form) (void)a.add_xor_mapped_address(seen);
  else {
    // MAPPED-ADDRESS (RFC 8489 §14.1): family 1, port, IPv4 in the clear.
    auto v4 = seen.address().to_v4().to_bytes();
    // The port goes high byte first: 40000 is 0x9C40, so the bytes are 0x9C, 0x40. The four
    // address bytes appended below make the 8-byte IPv4 form that read_address insists on.
    std::vector<std::uint8_t> v{0, 1, static_cast<std::uint8_t>(seen.port() >> 8), static_cast<std::uint8_t>(seen.port())};
    v.insert(v.end(), v4.begin(), v4.end());
    (void)a.add(attr::MAPPED_ADDRESS, v);
  }
  return a;
}

// Members initialise in the order written: the hosts need the harness, the client socket needs its
// host, and t0 needs the clock.
struct Rig {
  Harness h;
  std::shared_ptr<net::Net> client_host = h.vnet->add_host({{"eth0", {{ip("10.0.0.1"), 24}}}});
  std::shared_ptr<net::Net> server_host = h.vnet->add_host({{"eth0", {{ip("10.0.0.2"), 24}}}});
  net::SocketAddr server_addr{ip("10.0.0.2"), 3478};
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<net::PacketConn> client = client_host->bind_udp(net::SocketAddr(ip("10.0.0.1"), 40000)).value();
  net::Clock::MonoTime t0 = h.clock->now();
  Rig() {
    // Both sockets are bound before serve is started, since serve receives on main.
    server->main = server_host->bind_udp(server_addr).value();
    server->side = server_host->bind_udp(net::SocketAddr(ip("10.0.0.2"), 3479)).value();
    asio::co_spawn(h.ioc, serve(server, h.clock, t0), ::glacis::test_support::fail_on_exception());
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->now() - t0);
  }
  // The 120 s given to run lies well beyond the longest schedule used here, 39.5 s.
  TransactResult<Message> transact_now(Retransmit policy) {
    return h.run(transact(client, h.clock, server_addr, Message(BINDING_REQUEST), policy), 120s);
  }
};

TEST(StunTransaction, RetransmitsOnTheRfcScheduleUntilItGivesUp) {
  struct Case {
    const char* name;
    Retransmit policy;
    std::vector<std::chrono::milliseconds> sends;
    std::chrono::milliseconds gives_up;
  };
  // Each send comes after the sum of the doubled waits before it. By default the seventh leaves at
  // 500 × (1 + 2 + 4 + 8 + 16 + 32) = 31500 ms, and 16 × 500 ms more gives 39500 ms.
  const std::vector<Case> cases = {
      {"defaults", Retransmit{}, {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}, 39500ms},
      {"short", Retransmit{100ms, 3, 4}, {0ms, 100ms, 300ms}, 700ms},
      {"once", Retransmit::once(5s), {0ms}, 5000ms},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts the arrivals list empty and measures time from its own t0.
    Rig rig;
    EXPECT_EQ(c.policy.total(), c.gives_up) << c.name;
    auto r = rig.transact_now(c.policy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, TransactErrorKind::Timeout) << c.name;
    EXPECT_EQ(r.error().text, "deadline has elapsed") << c.name;
    EXPECT_EQ(rig.server->arrivals, c.sends) << c.name;
    EXPECT_EQ(rig.elapsed(), c.gives_up) << c.name;
  }
}

TEST(StunTransaction, AnswerToARetransmissionCompletesIt) {
  Rig rig;
  rig.server->answer = [](Server& s, int n, Message req, net::SocketAddr from) -> asio::awaitable<void> {
    // Requests 1 and 2 stay unanswered. The third leaves at 500 + 1000 = 1500 ms, which is the
    // elapsed time expected below.
    if (n != 3) co_return;
    auto a = mapped_answer(req, from);
    co_await send_msg(s.main, a, from);
  };
  auto r = rig.transact_now(Retransmit{});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->xor_mapped_address().value(), net::SocketAddr(ip("10.0.0.1"), 40000));
  EXPECT_EQ(rig.server->arrivals.size(), 3u);
  EXPECT_EQ(rig.elapsed(), 1500ms);  // no wait past the answer
}

TEST(StunTransaction, PassesOverStrayDatagramsAndTakesTheServersAnswer) {
  Rig rig;
  rig.server->answer = [](Server& s, int, Message req, net::SocketAddr from) -> asio::awaitable<void> {
    // Another transaction's answer, the right transaction from the wrong source, plain noise: all
    // arrive first and must be passed over.
    Message other(BINDING_REQUEST);
    // The strays carry addresses of their own, so accepting one would show up in the address check
    // at the end.
    auto wrong_tid = mapped_answer(other, net::SocketAddr(ip("1.1.1.1"), 1));
    auto wrong_source = mapped_answer(req, net::SocketAddr(ip("2.2.2.2"), 2));
    auto right = mapped_answer(req, from);
    co_await send_msg(s.main, wrong_tid, from);
    // The side socket shares the server's IP and differs only in port, so this shows that the
    // source comparison includes the port.
    co_await send_msg(s.side, wrong_source, from);
    // Eight bytes is less than a STUN header, so is_stun_message turns this away and the client
    // never tries to decode it.
    std::vector<std::uint8_t> noise{0x40, 0x00, 0x00, 0x04, 'd', 'a', 't', 'a'};  // ChannelData-like
    std::span<const std::uint8_t> noise_view(noise);
    (void)co_await s.main->send_to(noise_view, from);
    co_await send_msg(s.main, right, from);
  };
  auto r = rig.transact_now(Retransmit::once(5s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->xor_mapped_address().value(), net::SocketAddr(ip("10.0.0.1"), 40000));
  // All four datagrams are handled within the first wait, without the clock moving.
  EXPECT_EQ(rig.elapsed(), 0ms);
}

TEST(StunTransaction, SendAndDecodeFailuresEndIt) {
  {
    Rig rig;
    rig.server->answer = [](Server& s, int, Message req, net::SocketAddr from) -> asio::awaitable<void> {
      // A STUN header of our transaction whose attribute claims to run past the end.
      auto bytes = req.bytes();
      bytes[1] = 0x01;  // Binding success
      // The stated length matches the 8 bytes appended below, so the datagram passes
      // is_stun_message and the failure comes from the attribute walk in decode.
      bytes[3] = 8;
      // Type 0x0020 claims 0x40 = 64 value bytes while only 4 follow.
      for (std::uint8_t b : {0x00, 0x20, 0x00, 0x40, 0, 0, 0, 0}) bytes.push_back(b);
      std::span<const std::uint8_t> view(bytes);
      (void)co_await s.main->send_to(view, from);
    };
    auto r = rig.transact_now(Retransmit{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransactErrorKind::Decode);
  }
  {
    Rig rig;
    (void)rig.h.run(rig.client->close());
    // With the client socket closed the first send fails, which ends the transaction at once
    // instead of using up the schedule.
    auto r = rig.transact_now(Retransmit{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransactErrorKind::Send);
    EXPECT_TRUE(rig.server->arrivals.empty());
  }
}

TEST(QueryMappedAddress, SendsOnceAndReadsOnlyTheXorMappedAddress) {
  struct Case {
    const char* name;
    std::function<std::optional<Message>(const Message&, net::SocketAddr)> answer;
    // Empty means the query is expected to succeed.
    std::optional<IceErrorKind> error;
    // When empty, neither the text nor the elapsed time is checked.
    std::string text;  // the error's display text
  };
  // The middle two cases get a well-formed answer that lacks XOR-MAPPED-ADDRESS; both must end as
  // Stun errors, not as timeouts.
  const std::vector<Case> cases = {
      {"xor mapped", [](const Message& q, net::SocketAddr f) { return mapped_answer(q, f); }, std::nullopt, ""},
      {"plain mapped only", [](const Message& q, net::SocketAddr f) { return mapped_answer(q, f, false); },
       IceErrorKind::Stun, ""},
      {"error answer", [](const Message& q, net::SocketAddr) {
         Message a(BINDING_ERROR, q.transaction_id());
         (void)a.add_error_code(400, "Bad Request");
         return std::optional<Message>(a);
       }, IceErrorKind::Stun, ""},
      {"silent", [](const Message&, net::SocketAddr) { return std::optional<Message>(); }, IceErrorKind::Other,
       "deadline has elapsed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.server->reply = c.answer;
    rig.server->answer = [](Server& s, int, Message req, net::SocketAddr from) -> asio::awaitable<void> {
      auto a = s.reply(req, from);
      // An empty reply sends nothing, which leaves the query to run into its deadline.
      if (a) co_await send_msg(s.main, *a, from);
    };
    auto r = rig.h.run(stun::query_mapped_address(rig.client, rig.h.clock, rig.server_addr, 5000ms), 120s);
    EXPECT_EQ(rig.server->arrivals.size(), 1u) << c.name;  // no retransmission within the wait
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, net::SocketAddr(ip("10.0.0.1"), 40000)) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), *c.error) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
      // Only the silent case gets here: one send and one wait of the full 5000 ms.
      EXPECT_EQ(rig.elapsed(), 5000ms) << c.name;
    }
  }
}

}  // namespace
}  // namespace glacis::stun
