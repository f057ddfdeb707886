#pragma once
// TURN over TLS: the framed packet connection of turn_tcp_packet_conn.hpp inside a TLS stream (the
// same 2-byte length before every message). The handshake verifies the server's certificate
// against the system's trusted roots (OpenSSL's default verify paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) and against the URL's host: a DNS name is also sent as SNI, an IP address is
// matched against the certificate's IP addresses and not sent (RFC 6066 §3). TLS 1.2 and 1.3 only.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "net/net.hpp"
#include "util/async.hpp"

namespace glacis::turn {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsServerName {
  std::variant<std::string, net::IpAddr> name;  // a DNS name or an IP address
  bool is_ip() const { return name.index() == 1; }
};
// Trims white space; "TURN TLS: empty host", "TURN TLS: invalid DNS name".
net::NetResult<TlsServerName> turn_tls_server_name(std::string_view host);
// A fresh client context per dial, so no session state is shared between dials.
net::NetResult<std::shared_ptr<boost::asio::ssl::context>> build_turn_tls_config();

class TurnTlsPacketConn final : public net::PacketConn {
 public:
  TurnTlsPacketConn(std::shared_ptr<boost::asio::ssl::context> ctx, std::unique_ptr<TlsStream> s, net::SocketAddr peer,
                    net::SocketAddr local)
      : ctx_(std::move(ctx)), stream_(std::move(s)), peer_(peer), local_(local) {}
  boost::asio::awaitable<net::NetResult<void>> connect(net::SocketAddr) override;
  boost::asio::awaitable<net::NetResult<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                              net::SocketAddr to) override;
  net::NetResult<net::SocketAddr> local_addr() const override { return local_; }
  std::optional<net::SocketAddr> remote_addr() const override { return peer_; }
  // Ends the sending direction of the TCP connection. No close_notify is sent: the receive that
  // the TURN client keeps pending on the same TLS session must not race a shutdown's read.
  boost::asio::awaitable<net::NetResult<void>> close() override;

 private:
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<TlsStream> stream_;
  const net::SocketAddr peer_;
  const net::SocketAddr local_;
  util::AsyncMutex read_lock_;
  util::AsyncMutex write_lock_;
};

// Connects to `server`, runs the handshake for `host` and wraps the stream. No deadline of its own.
boost::asio::awaitable<net::NetResult<std::shared_ptr<TurnTlsPacketConn>>> dial_turn_tls(
    boost::asio::any_io_executor ex, net::SocketAddr server, std::string host);

}  // namespace glacis::turn
