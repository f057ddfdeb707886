#pragma once
// TURN over a TCP stream as a packet connection: every message travels as one frame of a 2-byte
// big-endian length and the payload (RFC 4571 framing), so the TURN client can treat the server
// as a datagram peer. The server at the other end must frame the same way.
//
// Receives are one at a time under the read lock, sends one at a time under the write lock (a
// frame's length and payload are never interleaved with another frame); a receive and a send may run
// together. close() shuts down the sending direction only: a pending receive ends when the server
// closes its side.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "net/net.hpp"
#include "util/async.hpp"

namespace glacis::turn {

inline constexpr std::size_t kMaxFrame = 65535;

class TurnTcpPacketConn final : public net::PacketConn {
 public:
  TurnTcpPacketConn(boost::asio::ip::tcp::socket s, net::SocketAddr peer, net::SocketAddr local)
      : sock_(std::move(s)), peer_(peer), local_(local) {}
  boost::asio::awaitable<net::NetResult<void>> connect(net::SocketAddr) override;
  boost::asio::awaitable<net::NetResult<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<net::NetResult<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                              net::SocketAddr to) override;
  net::NetResult<net::SocketAddr> local_addr() const override { return local_; }
  std::optional<net::SocketAddr> remote_addr() const override { return peer_; }
  boost::asio::awaitable<net::NetResult<void>> close() override;

 private:
  boost::asio::ip::tcp::socket sock_;
  const net::SocketAddr peer_;
  const net::SocketAddr local_;
  util::AsyncMutex read_lock_;
  util::AsyncMutex write_lock_;
};

// Wraps a connected stream; fails (and closes the stream) when its local address cannot be read.
net::NetResult<std::shared_ptr<TurnTcpPacketConn>> new_turn_tcp_conn(boost::asio::ip::tcp::socket s,
                                                                     net::SocketAddr peer);

// "1.2.3.4:5" or "[v6]:5".
std::string socket_addr_form(const net::SocketAddr& a);

}  // namespace glacis::turn
