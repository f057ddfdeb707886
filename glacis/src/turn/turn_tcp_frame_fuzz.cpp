// libFuzzer target: the framed stream reader of TURN over TCP. The input's first byte picks the
// receive buffer size; the rest is what the server sends before it ends the stream. Every frame
// the reader returns must be 1..buffer bytes, the frames together no longer than the stream, and the
// reader must end with an error once the stream is used up.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "turn/turn_tcp_packet_conn.hpp"

namespace {
namespace asio = boost::asio;
using glacis::net::SocketAddr;

asio::awaitable<void> drain(std::shared_ptr<glacis::turn::TurnTcpPacketConn> c, std::size_t bufsize,
                            std::size_t stream_size, bool* ended) {
  std::vector<std::uint8_t> buf(bufsize);
  std::size_t consumed = 0;
  for (;;) {
    const std::span<std::uint8_t> view(buf);
    auto r = co_await c->recv_from(view);
    if (!r) break;
    if (r->size == 0 || r->size > bufsize) __builtin_trap();
    consumed += 2 + r->size;
    if (consumed > stream_size) __builtin_trap();
  }
  *ended = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::size_t bufsize = 1 + data[0] * 8;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::size_t off = 1;
  while (off < size) {
    auto n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.assign(asio::ip::tcp::v4(), fds[0]);
  const SocketAddr peer(asio::ip::make_address("192.0.2.1"), 3478), local(asio::ip::make_address("192.0.2.2"), 40000);
  auto conn = std::make_shared<glacis::turn::TurnTcpPacketConn>(std::move(s), peer, local);
  bool ended = false;
  asio::co_spawn(ioc, drain(conn, bufsize, size - 1, &ended), asio::detached);
  ioc.run();
  if (!ended) __builtin_trap();
  ::close(fds[1]);
  return 0;
}
