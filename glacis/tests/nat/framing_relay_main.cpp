// The framing relay as a program, for suites whose TURN server runs in another network namespace:
//   glacis_framing_relay <listen address> <listen port> <server address> <server port> [<cert.pem> <key.pem>]
// With a certificate and key it speaks TLS on the listening side. It prints "listening <port>" once
// it accepts connections and runs until it is signalled.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "framing_relay.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s <listen address> <listen port> <server address> <server port> [<cert> <key>]\n", argv[0]);
    return 2;
  }
  try {
    asio::io_context ioc;
    std::shared_ptr<asio::ssl::context> tls;
    if (argc == 7) {
      tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(argv[5]);
      tls->use_private_key_file(argv[6], asio::ssl::context::pem);
    }
    const asio::ip::tcp::endpoint listen(asio::ip::make_address(argv[1]), static_cast<std::uint16_t>(std::atoi(argv[2])));
    const asio::ip::tcp::endpoint upstream(asio::ip::make_address(argv[3]), static_cast<std::uint16_t>(std::atoi(argv[4])));
    glacis::test_support::FramingRelay relay(ioc, listen, upstream, tls, [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "framing relay: a task ended by an exception: %s\n", x.what());
      }
    });
    asio::signal_set stop(ioc, SIGTERM, SIGINT);
    stop.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
    std::printf("listening %u\n", relay.port());
    std::fflush(stdout);
    ioc.run();
    std::fprintf(stderr, "framing relay: %zu frames up, %zu down, %zu TLS handshakes\n", relay.frames_up,
                 relay.frames_down, relay.handshakes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "framing relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
