/*
 * Carries TURN messages over an already connected TCP stream, turning each send into one
 * length-prefixed frame and each receive into exactly one whole payload. new_turn_tcp_conn() moves
 * the socket into the connection; recv() and send() are thin forms of recv_from() and send_to(),
 * which do the framing. Each direction has its own lock, held for a whole frame, since the stream
 * has no other message boundaries. Socket errors come back as results, not exceptions.
 */
#include "turn/turn_tcp_packet_conn.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/fmt/fmt.h>

namespace glacis::turn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Asio's eof belongs to a category of its own, so its number would read as an unrelated errno in
// the system category; it is mapped to io_error instead.
std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return std::make_error_code(std::errc::io_error);
  return std::error_code(ec.value(), std::system_category());
}
net::NetError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return net::NetError{to_std(ec), "unexpected end of file"};
  return net::NetError{to_std(ec), ec.message()};
}
}  // namespace

std::string socket_addr_form(const net::SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

net::NetResult<std::shared_ptr<TurnTcpPacketConn>> new_turn_tcp_conn(tcp::socket s, net::SocketAddr peer) {
  boost::system::error_code ec;
  auto local = s.local_endpoint(ec);
  if (ec) {
    s.close(ec);
    return std::unexpected(net::NetError{std::error_code(ec.value(), std::system_category()), ec.message()});
  }
  // The local address is copied out before the socket moves, so local_addr() never has to query
  // the socket.
  return std::make_shared<TurnTcpPacketConn>(std::move(s), peer, net::SocketAddr(local.address(), local.port()));
}

// The stream is already connected to its one peer, so this succeeds without using the address.
asio::awaitable<net::NetResult<void>> TurnTcpPacketConn::connect(net::SocketAddr) { co_return net::NetResult<void>{}; }

asio::awaitable<net::NetResult<net::RecvFrom>> TurnTcpPacketConn::recv_from(std::span<std::uint8_t> buf) {
  // Held until the payload has been read; otherwise a second reader could take payload bytes for a
  // length.
  auto guard = co_await read_lock_.lock();
  if (!guard.owns_lock()) co_return std::unexpected(net::NetError::closed());
  std::array<std::uint8_t, 2> len_bytes{};
  auto head = asio::buffer(len_bytes);
  auto [ec, n] = co_await asio::async_read(sock_, head, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {  // also a stream that ends cleanly between frames
    co_return std::unexpected(net::NetError::msg("TURN TCP: unexpected EOF reading frame length"));
  }
  if (ec) co_return std::unexpected(io_error(ec));
  // Bytes 0x01 0x2C give 1 * 256 + 44 = 300. A frame larger than buf is an error, not a truncated
  // datagram.
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  if (len == 0 || len > buf.size()) {
    co_return std::unexpected(net::NetError::msg(fmt::format("TURN TCP: invalid framed length {} (buf {})", len, buf.size())));
  }
  auto body = asio::buffer(buf.data(), len);
  // Completes only with all len bytes. A stream that ends inside a payload is reported as
  // "unexpected end of file", unlike an end in the length above.
  auto [ec2, m] = co_await asio::async_read(sock_, body, asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::unexpected(io_error(ec2));
  co_return net::RecvFrom{len, peer_};
}

asio::awaitable<net::NetResult<std::size_t>> TurnTcpPacketConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return r->size;
}

asio::awaitable<net::NetResult<std::size_t>> TurnTcpPacketConn::send(std::span<const std::uint8_t> data) {
  co_return co_await send_to(data, peer_);
}

asio::awaitable<net::NetResult<std::size_t>> TurnTcpPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                        net::SocketAddr to) {
  // A stream reaches a single peer, so another destination is refused before anything is written.
  if (to != peer_) {
    co_return std::unexpected(
        net::NetError::msg(fmt::format("TURN TCP: send_to {} != peer {}", socket_addr_form(to), socket_addr_form(peer_))));
  }
  if (data.size() > kMaxFrame) co_return std::unexpected(net::NetError::msg("TURN TCP: frame too large"));
  auto guard = co_await write_lock_.lock();
  if (!guard.owns_lock()) co_return std::unexpected(net::NetError::closed());
  // The narrowing cast keeps the low byte. The size check above guarantees that two bytes are
  // enough.
  const std::array<std::uint8_t, 2> len_bytes{static_cast<std::uint8_t>(data.size() >> 8),
                                              static_cast<std::uint8_t>(data.size())};
  auto head = asio::buffer(len_bytes);
  auto [ec, n] = co_await asio::async_write(sock_, head, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  auto body = asio::buffer(data.data(), data.size());
  auto [ec2, m] = co_await asio::async_write(sock_, body, asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::unexpected(io_error(ec2));
  co_return data.size();
}

asio::awaitable<net::NetResult<void>> TurnTcpPacketConn::close() {
  // Waits for a send in progress, so the stream is not shut down halfway through its frame. A
  // shutdown error is ignored and the close still reports success.
  auto guard = co_await write_lock_.lock();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);  // the server sees the end of the stream
  co_return net::NetResult<void>{};
}

}  // namespace glacis::turn
