/*
 * Takes connections in and copies messages both ways between each client and its own upstream
 * connection. The accept loop makes one Link per client and starts serve(), which does the TLS
 * handshake if a context was given, connects upstream, and then starts one coroutine per
 * direction. The first direction to fail shuts both sockets down, which ends the other. The
 * coroutines hold the relay by bare pointer and keep counters in plain integers, so one thread
 * should run the io_context.
 */
#pragma once
// The framing relay in front of a TURN server's TCP listener: our side speaks one 2-byte length
// before every message (inside TLS when the relay is given a server context), the server plain TURN
// over TCP, where a message's own header gives its length (STUN: 20 + length; ChannelData:
// 4 + length, padded to 4, RFC 8656 §12.5). Used by the TURN tests and, as a program of its own, by
// the NAT suite.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace glacis::test_support {

class FramingRelay {
 public:
  using TaskEnd = std::function<void(std::exception_ptr)>;
  // Listens on `listen` (port 0: any) and forwards every connection to `upstream`.
  FramingRelay(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint listen,
               boost::asio::ip::tcp::endpoint upstream, std::shared_ptr<boost::asio::ssl::context> tls,
               TaskEnd on_end)
      : acc_(ioc, listen), upstream_(upstream), tls_(std::move(tls)), on_end_(std::move(on_end)) {
    // acc_ is already listening here, so port() is valid as soon as the constructor returns;
    // accepting begins when the io_context runs.
    boost::asio::co_spawn(ioc, accept_loop(this), on_end_);
  }
  // On 127.0.0.1, in front of a server on 127.0.0.1:`upstream`.
  FramingRelay(boost::asio::io_context& ioc, std::uint16_t upstream, std::shared_ptr<boost::asio::ssl::context> tls,
               TaskEnd on_end)
      : FramingRelay(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0},
                     {boost::asio::ip::make_address("127.0.0.1"), upstream}, std::move(tls), std::move(on_end)) {}
  // Closing the sockets makes pending operations complete with an error, which takes the
  // coroutines out of their loops; each still holds its Link by shared pointer.
  ~FramingRelay() {
    boost::system::error_code ec;
    acc_.close(ec);
    for (auto& l : links_) {
      l->raw.close(ec);
      l->plain.close(ec);
    }
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  std::size_t frames_up = 0, frames_down = 0, handshakes = 0;

 private:
  struct Link {
    explicit Link(boost::asio::ip::tcp::socket f) : raw(std::move(f)), plain(raw.get_executor()) {}
    // `plain` takes its executor from `raw`, so `raw` has to be declared first. `tls` refers to
    // `raw` by reference, so it comes after it and a Link must not move.
    boost::asio::ip::tcp::socket raw, plain;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  };
  static boost::asio::awaitable<void> accept_loop(FramingRelay* self) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, s] = co_await self->acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;  // a connection reset before it was taken
      auto link = std::make_shared<Link>(std::move(s));
      self->links_.push_back(link);
      asio::co_spawn(self->acc_.get_executor(), serve(self, link), self->on_end_);
    }
  }
  static boost::asio::awaitable<void> serve(FramingRelay* self, std::shared_ptr<Link> link) {
    namespace asio = boost::asio;
    if (self->tls_) {
      link->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(link->raw, *self->tls_);
      auto [hec] = co_await link->tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      ++self->handshakes;
    }
    auto [ec2] = co_await link->plain.async_connect(self->upstream_, asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    auto ex = self->acc_.get_executor();
    // The loops are templates over the framed side, so TLS and plain TCP share them. The stream is
    // passed by reference into the Link, which the shared pointer keeps alive.
    if (link->tls) {
      asio::co_spawn(ex, up_loop(self, link, *link->tls), self->on_end_);
      asio::co_spawn(ex, down_loop(self, link, *link->tls), self->on_end_);
    } else {
      asio::co_spawn(ex, up_loop(self, link, link->raw), self->on_end_);
      asio::co_spawn(ex, down_loop(self, link, link->raw), self->on_end_);
    }
  }
  // Shutdown, unlike a close, keeps the sockets valid for the other direction, whose pending read
  // then ends. Both loops call this, so errors from the second call are ignored.
  static void end(const std::shared_ptr<Link>& l) {
    boost::system::error_code ec;
    l->raw.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    l->plain.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  template <class Framed>
  static boost::asio::awaitable<void> up_loop(FramingRelay* self, std::shared_ptr<Link> l, Framed& framed) {
    namespace asio = boost::asio;
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      std::array<std::uint8_t, 2> h{};
      auto hb = asio::buffer(h);
      auto [ec, n] = co_await asio::async_read(framed, hb, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Big-endian: 0x01 0x2C gives 300. The buffer holds 65535 bytes, the most two bytes can
      // state.
      const std::size_t len = (std::size_t{h[0]} << 8) | h[1];
      auto body = asio::buffer(buf.data(), len);
      auto [ec2, m] = co_await asio::async_read(framed, body, asio::as_tuple(asio::use_awaitable));
      if (ec2) break;
      auto [ec3, k] = co_await asio::async_write(l->plain, body, asio::as_tuple(asio::use_awaitable));
      if (ec3) break;
      ++self->frames_up;
    }
    end(l);
  }
  template <class Framed>
  static boost::asio::awaitable<void> down_loop(FramingRelay* self, std::shared_ptr<Link> l, Framed& framed) {
    namespace asio = boost::asio;
    std::vector<std::uint8_t> buf(2 + 65536 + 8);
    for (;;) {
      // Leaves two bytes free in front, so that prefix and message go out in one write.
      auto hb = asio::buffer(buf.data() + 2, 4);
      auto [ec, n] = co_await asio::async_read(l->plain, hb, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const std::size_t len = (std::size_t{buf[4]} << 8) | buf[5];
      // Top bits 00 mark STUN. A length of 8 gives 28; ChannelData with length 5 takes 9 bytes,
      // rounded up to (9 + 3) & ~3 = 12.
      std::size_t total = (buf[2] & 0xC0) == 0 ? 20 + len : (4 + len + 3) & ~std::size_t{3};
      auto rest = asio::buffer(buf.data() + 6, total - 4);
      auto [ec2, m] = co_await asio::async_read(l->plain, rest, asio::as_tuple(asio::use_awaitable));
      if (ec2) break;
      // The prefix counts the padding too: a total of 12 is sent as 0x00 0x0C.
      buf[0] = static_cast<std::uint8_t>(total >> 8);
      buf[1] = static_cast<std::uint8_t>(total);
      auto out = asio::buffer(buf.data(), 2 + total);
      auto [ec3, k] = co_await asio::async_write(framed, out, asio::as_tuple(asio::use_awaitable));
      if (ec3) break;
      ++self->frames_down;
    }
    end(l);
  }
  boost::asio::ip::tcp::acceptor acc_;
  boost::asio::ip::tcp::endpoint upstream_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  TaskEnd on_end_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace glacis::test_support
