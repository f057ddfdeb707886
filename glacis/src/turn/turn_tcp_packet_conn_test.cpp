// The framed TCP packet connection over a loopback TCP pair: the frame format on the wire, the
// refused sends, and each way a received stream can end or be malformed.
#include "turn/turn_tcp_packet_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "util/test_spawn.hpp"

namespace glacis::turn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The result lands in a shared optional, so the caller can poll for it, T needs no default
// constructor, and a coroutine that outlives the caller's wait still has a valid place to write.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(aw);
}

// A connected loopback pair. The connection under test owns the client end, and the tests drive
// the server end with plain blocking calls. ioc is declared first and so destroyed last, after the
// sockets that depend on it.
struct Pair {
  asio::io_context ioc;
  tcp::socket server{ioc};
  std::shared_ptr<TurnTcpPacketConn> conn;
  net::SocketAddr peer;
  Pair() {
    // Port 0 lets the system choose a free port. The listening socket's backlog completes the
    // connect before accept is called, so one thread can do both in this order.
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc);
    client.connect(acc.local_endpoint());
    server = acc.accept();
    peer = net::SocketAddr(acc.local_endpoint().address(), acc.local_endpoint().port());
    conn = new_turn_tcp_conn(std::move(client), peer).value();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ioc, store(std::move(aw), out), test_support::fail_on_exception());
    // At most 400 rounds of 5 ms, about two seconds. A context that has run out of work stays
    // stopped, so each round needs restart() before run_for can do anything.
    for (int i = 0; i < 400 && !out->has_value(); ++i) {
      ioc.restart();
      ioc.run_for(5ms);
    }
    if (!out->has_value()) throw std::runtime_error("timed out");
    return std::move(**out);
  }
  // Blocks until exactly n bytes have arrived and throws if the stream ends first, so asking for
  // more than was sent would hang the test.
  std::vector<std::uint8_t> server_reads(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    asio::read(server, asio::buffer(b));
    return b;
  }
  net::NetResult<std::size_t> send(std::size_t size, net::SocketAddr to) {
    std::vector<std::uint8_t> payload(size, 0xAB);
    return run(send_span(conn, std::move(payload), to));
  }
  // The payload is a by-value parameter, so it lives in the coroutine frame and the span stays
  // valid while the send is suspended.
  static asio::awaitable<net::NetResult<std::size_t>> send_span(std::shared_ptr<TurnTcpPacketConn> c,
                                                                std::vector<std::uint8_t> p, net::SocketAddr to) {
    const std::span<const std::uint8_t> s(p);
    co_return co_await c->send_to(s, to);
  }
  // The buffer dies with this coroutine, so callers can check the size and source of a received
  // frame but not its bytes.
  static asio::awaitable<net::NetResult<net::RecvFrom>> recv_into(std::shared_ptr<TurnTcpPacketConn> c,
                                                                  std::size_t bufsize) {
    std::vector<std::uint8_t> b(bufsize);
    const std::span<std::uint8_t> s(b);
    co_return co_await c->recv_from(s);
  }
};

TEST(TurnTcpPacketConn, SendsOneFrameWithABigEndianLengthAndRefusesWhatCannotBeFramed) {
  Pair p;
  // 65535 is the largest length two bytes can hold. Nothing reads the server end while this send
  // runs; the bytes wait in the sockets' buffers for the reads below.
  auto ok = p.send(65535, p.peer);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 65535u);
  auto head = p.server_reads(2);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(p.server_reads(65535), std::vector<std::uint8_t>(65535, 0xAB));

  auto big = p.send(65536, p.peer);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "TURN TCP: frame too large");
  // Same address, different port. Should the port be 65535, the cast wraps it to 0, which still
  // differs from the peer.
  net::SocketAddr other(p.peer.address(), static_cast<std::uint16_t>(p.peer.port() + 1));
  auto wrong = p.send(10, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "TURN TCP: send_to 127.0.0.1:" + std::to_string(other.port()) + " != peer 127.0.0.1:" + std::to_string(p.peer.port()));
  // Nothing of the refused sends reached the stream: the next bytes are the next frame.
  ASSERT_TRUE(p.send(3, p.peer));
  // Two length bytes and three payload bytes. Had the refused 10-byte send leaked out, the stream
  // would begin with 0, 10 instead.
  EXPECT_EQ(p.server_reads(5), (std::vector<std::uint8_t>{0, 3, 0xAB, 0xAB, 0xAB}));
}

TEST(TurnTcpPacketConn, ReceivesWholeFramesAndNamesEachMalformedEnding) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    std::size_t buf;
    std::optional<std::size_t> first;  // a frame that arrives whole before the failure
    std::string error;                 // "" : an I/O error rather than one of the texts
  };
  // 0x05DC is 5 * 256 + 220 = 1500. The resize keeps these two bytes and appends 1500 payload
  // bytes of value 7.
  std::vector<std::uint8_t> frame1500{0x05, 0xDC};
  frame1500.resize(2 + 1500, 7);
  const std::vector<Case> cases = {
      {"fits the buffer exactly", frame1500, 1500, 1500, "TURN TCP: unexpected EOF reading frame length"},
      {"longer than the buffer", frame1500, 1499, std::nullopt, "TURN TCP: invalid framed length 1500 (buf 1499)"},
      {"zero length", {0, 0}, 100, std::nullopt, "TURN TCP: invalid framed length 0 (buf 100)"},
      {"ends inside the length", {0}, 100, std::nullopt, "TURN TCP: unexpected EOF reading frame length"},
      {"ends inside the payload", {0, 10, 1, 2, 3}, 100, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Pair p;
    // The whole input and the end of the stream are queued before the first receive, so the
    // outcome does not depend on timing.
    asio::write(p.server, asio::buffer(c.wire));
    p.server.shutdown(tcp::socket::shutdown_send);
    // Only the exact-fit case gets here. Its second receive, below, meets the end of the stream
    // between two frames, which gives the same text as an end inside the length.
    if (c.first) {
      auto r = p.run(Pair::recv_into(p.conn, c.buf));
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size, *c.first) << c.name;
      EXPECT_EQ(r->from, p.peer) << c.name;
    }
    auto r = p.run(Pair::recv_into(p.conn, c.buf));
    ASSERT_FALSE(r) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(static_cast<bool>(r.error().code)) << c.name << ": " << r.error().message();
      // The length was read whole in this case, so the error must not blame the length.
      EXPECT_EQ(r.error().message().find("frame length"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(TurnTcpPacketConn, CloseEndsTheSendingDirectionOnly) {
  Pair p;
  ASSERT_TRUE(p.run(p.conn->close()));
  std::array<std::uint8_t, 1> b{};
  boost::system::error_code ec;
  // This blocking read returns only once the server is told that the client's sending direction
  // has ended.
  p.server.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the server sees the end of the stream
  // Receiving still works until the server ends its side.
  const std::vector<std::uint8_t> frame{0, 2, 9, 9};
  asio::write(p.server, asio::buffer(frame));
  auto r = p.run(Pair::recv_into(p.conn, 10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 2u);
}

}  // namespace
}  // namespace glacis::turn
