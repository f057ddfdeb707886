/*
 * Opens a TLS connection to a TURN server and carries each message as a two-byte big-endian length
 * followed by the payload. dial_turn_tls connects over TCP, classifies the host, builds a context
 * and sets the expected name before the handshake; a connection object exists only after that
 * handshake succeeds. recv and send go through recv_from and send_to, which do the framing against
 * the one fixed peer. Receives share one lock, sends and close another, so a receive that waits
 * for data does not hold up a send.
 */
#include "turn/turn_tls_packet_conn.hpp"

#include <array>
#include <cctype>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/fmt/fmt.h>

#include "turn/turn_tcp_packet_conn.hpp"

namespace glacis::turn {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {
net::NetError io_error(const boost::system::error_code& ec) {
  // A TCP close without close_notify arrives as stream_truncated and is reported just like an
  // orderly end.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return net::NetError{std::make_error_code(std::errc::io_error), "unexpected end of file"};
  return net::NetError{std::error_code(ec.value(), std::system_category()), ec.message()};
}

bool valid_dns_name(std::string_view s) {
  // The limit is applied before the trailing dot is removed, so that dot counts towards the 253.
  if (s.size() > 253) return false;
  // One trailing dot is accepted, as in "example.org."; a lone "." becomes empty and is refused.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return false;
  std::size_t start = 0;
  // start may equal the size: "a.." is cut to "a.", the first label ends at index 1, start becomes
  // 2, and the empty label there is refused.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}
}  // namespace

net::NetResult<TlsServerName> turn_tls_server_name(std::string_view host) {
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(net::NetError::msg("TURN TLS: empty host"));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return TlsServerName{ip};
  if (!valid_dns_name(host)) return std::unexpected(net::NetError::msg("TURN TLS: invalid DNS name"));
  return TlsServerName{std::string(host)};
}

net::NetResult<std::shared_ptr<ssl::context>> build_turn_tls_config() {
  // The context's constructor and its setters report failure by throwing; the catch turns that
  // into an error result for the dialler.
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    // An OpenSSL client does not verify the server by default. A TLS object copies these settings
    // when it is created, so they must be in place before the stream is built.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(net::NetError::msg(e.what()));
  }
}

asio::awaitable<net::NetResult<std::shared_ptr<TurnTlsPacketConn>>> dial_turn_tls(asio::any_io_executor ex,
                                                                                 net::SocketAddr server,
                                                                                 std::string host) {
  // The socket, and later the stream that takes it over, is a local object, so every early return
  // closes the TCP connection.
  tcp::socket sock(ex);
  const tcp::endpoint ep(server.address(), server.port());
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(net::NetError{std::error_code(ec.value(), std::system_category()), ec.message()});
  boost::system::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  // Read while sock still owns the socket, since it is moved into the stream below. The call
  // resets the error code, so a failed no_delay does not end the dial.
  auto local = sock.local_endpoint(ignore);
  if (ignore) co_return std::unexpected(net::NetError{std::error_code(ignore.value(), std::system_category()), ignore.message()});
  auto name = turn_tls_server_name(host);
  if (!name) co_return std::unexpected(name.error());
  auto ctx = build_turn_tls_config();
  if (!ctx) co_return std::unexpected(net::NetError::msg("TURN TLS config: " + ctx.error().message()));
  auto stream = std::make_unique<TlsStream>(std::move(sock), **ctx);
  SSL* s = stream->native_handle();
  // Certificate checks run during the handshake, so the name to match has to be set before it
  // starts.
  if (name->is_ip()) {
    const auto text = std::get<net::IpAddr>(name->name).to_string();
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), text.c_str());
  } else {
    const auto& dns = std::get<std::string>(name->name);
    // SNI only tells the server which name is wanted; SSL_set1_host is what has the certificate
    // compared with it.
    SSL_set_tlsext_host_name(s, dns.c_str());
    SSL_set1_host(s, dns.c_str());
  }
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(net::NetError::msg("TURN TLS: " + hec.message()));
  co_return std::make_shared<TurnTlsPacketConn>(*ctx, std::move(stream), server, net::SocketAddr(local.address(), local.port()));
}

// The dial has already connected the stream, so this succeeds at once and ignores the address.
asio::awaitable<net::NetResult<void>> TurnTlsPacketConn::connect(net::SocketAddr) { co_return net::NetResult<void>{}; }

asio::awaitable<net::NetResult<net::RecvFrom>> TurnTlsPacketConn::recv_from(std::span<std::uint8_t> buf) {
  // Held across both reads; otherwise a second receive could take this frame's payload for a
  // length. An empty guard means the wait was cancelled, and that is reported as closed.
  auto guard = co_await read_lock_.lock();
  if (!guard.owns_lock()) co_return std::unexpected(net::NetError::closed());
  std::array<std::uint8_t, 2> len_bytes{};
  auto head = asio::buffer(len_bytes);
  auto [ec, n] = co_await asio::async_read(*stream_, head, asio::as_tuple(asio::use_awaitable));
  // An orderly TLS closure and a TCP close without close_notify both end the stream here.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    co_return std::unexpected(net::NetError::msg("TURN TLS: unexpected EOF reading frame length"));
  }
  if (ec) co_return std::unexpected(io_error(ec));
  // Bytes 0x01 0x2C give 256 + 44 = 300.
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  // An oversized payload is left unread, so a further receive would take its first bytes for a
  // length.
  if (len == 0 || len > buf.size()) {
    co_return std::unexpected(net::NetError::msg(fmt::format("TURN TLS: invalid framed length {} (buf {})", len, buf.size())));
  }
  auto body = asio::buffer(buf.data(), len);
  auto [ec2, m] = co_await asio::async_read(*stream_, body, asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::unexpected(io_error(ec2));
  co_return net::RecvFrom{len, peer_};
}

asio::awaitable<net::NetResult<std::size_t>> TurnTlsPacketConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::unexpected(r.error());
  co_return r->size;
}

asio::awaitable<net::NetResult<std::size_t>> TurnTlsPacketConn::send(std::span<const std::uint8_t> data) {
  co_return co_await send_to(data, peer_);
}

asio::awaitable<net::NetResult<std::size_t>> TurnTlsPacketConn::send_to(std::span<const std::uint8_t> data,
                                                                        net::SocketAddr to) {
  // Checked before the lock is taken, so a refused send neither waits nor writes.
  if (to != peer_) {
    co_return std::unexpected(
        net::NetError::msg(fmt::format("TURN TLS: send_to {} != peer {}", socket_addr_form(to), socket_addr_form(peer_))));
  }
  if (data.size() > kMaxFrame) co_return std::unexpected(net::NetError::msg("TURN TLS: frame too large"));
  // async_write may take several steps, and the lock keeps another send's bytes from landing
  // between them.
  auto guard = co_await write_lock_.lock();
  if (!guard.owns_lock()) co_return std::unexpected(net::NetError::closed());
  // Length and payload in one write: one TLS record where it fits, each record written out to the
  // socket before the write completes.
  std::vector<std::uint8_t> frame(2 + data.size());
  // A size of 300 becomes 0x01, 0x2C; the cast on the next line keeps only the low byte.
  frame[0] = static_cast<std::uint8_t>(data.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 2);
  auto out = asio::buffer(frame);
  auto [ec, n] = co_await asio::async_write(*stream_, out, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  // The count leaves out the two length bytes.
  co_return data.size();
}

asio::awaitable<net::NetResult<void>> TurnTlsPacketConn::close() {
  // Waits for a send in progress, so its frame is not cut short.
  auto guard = co_await write_lock_.lock();
  boost::system::error_code ec;
  stream_->next_layer().shutdown(tcp::socket::shutdown_send, ec);
  co_return net::NetResult<void>{};
}

}  // namespace glacis::turn
