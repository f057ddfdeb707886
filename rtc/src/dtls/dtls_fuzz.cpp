// Feeds datagrams through the demultiplexer into a server transport waiting for a handshake.
// Input: a mode byte, then datagrams each prefixed by a 2-byte big-endian length. With an odd mode
// byte the first datagram is a genuine ClientHello with the first chunk XOR-ed over it, so the
// mutations start deep inside a real handshake instead of at the record header.
#include "demux/demux.hpp"
#include "dtls/dtls_transport.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using rtc::dtls::Certificate;
using rtc::dtls::DtlsTransport;
using rtc::dtls::Role;

const std::shared_ptr<const Certificate>& certificate() {
  static const std::shared_ptr<const Certificate> cert = *Certificate::generate();
  return cert;
}

const std::vector<std::uint8_t>& client_hello() {
  static const std::vector<std::uint8_t> hello = [] {
    std::vector<std::uint8_t> first;
    auto client = DtlsTransport::create(
        [&](std::span<const std::uint8_t> d) {
          if (first.empty()) first.assign(d.begin(), d.end());
        },
        certificate(), DtlsTransport::Options{});
    (*client)->start(Role::client, certificate()->fingerprint());
    return first;
  }();
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool mutate_hello = data[0] & 1;
  ++data;
  --size;
  std::size_t sent = 0;
  auto server = DtlsTransport::create([&](std::span<const std::uint8_t> d) { sent += d.size(); }, certificate(),
                                      DtlsTransport::Options{});
  if (!server) return 0;
  (*server)->start(Role::server, certificate()->fingerprint());
  rtc::Demultiplexer demux;
  demux.on_dtls([&](std::span<const std::uint8_t> d) { (*server)->receive(d); });
  bool first = true;
  while (size >= 2) {
    const std::size_t len = std::min<std::size_t>(std::size_t{data[0]} << 8 | data[1], size - 2);
    std::vector<std::uint8_t> d(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
    if (first && mutate_hello) {
      std::vector<std::uint8_t> h = client_hello();
      for (std::size_t i = 0; i < d.size() && i < h.size(); ++i) h[i] ^= d[i];
      // A chunk longer than the hello truncates nothing; a shorter one leaves the tail intact.
      d = std::move(h);
    }
    first = false;
    demux.deliver(d);
    (*server)->handle_timeout();
    (void)(*server)->timeout();
  }
  (*server)->close();
  return 0;
}
