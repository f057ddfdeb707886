// Prints the cost of handling one inbound ICE connectivity check: STUN decode, then decode plus the
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT checks, in nanoseconds per message.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "stun/message.hpp"

using namespace glacis::stun;

// Builds one binding request, then times repeated decoding of its bytes with and without the two
// checks. The integrity attribute is added after the others and the fingerprint last, because each
// covers what precedes it. Encoding happens once, outside the timed loops.
int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  Message m(BINDING_REQUEST);
  (void)m.add_username("abcdefghijklmnop:qrstuvwxyzABCDEF");
  (void)m.add_ice_controlling(0x1122334455667788ull);
  (void)m.add_use_candidate();
  (void)m.add_priority(1862270975);
  (void)m.add_message_integrity(std::string_view("abcdefghijklmnopqrstuvwxyzABCDEF"));
  (void)m.add_fingerprint();
  const Bytes wire = m.bytes();

  auto run = [&](bool verify) {
    long ok = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      auto d = Message::decode(wire);
      // A failed decode is not counted, so it shows up in the comparison of ok with n.
      if (!d) continue;
      if (verify) {
        // The key must equal the one used to build the message, or every check fails.
        if (d->check_message_integrity(std::string_view("abcdefghijklmnopqrstuvwxyzABCDEF")) && d->check_fingerprint()) ++ok;
      } else {
        ++ok;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (ok != n) std::fprintf(stderr, "unexpected failures: %ld of %ld\n", n - ok, n);
    // For example, 1000000 iterations in 0.25 seconds give 250 ns per message.
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
  };
  run(true);  // warm-up
  std::printf("message size: %zu bytes, %ld iterations\n", wire.size(), n);
  std::printf("decode:                              %8.1f ns/message\n", run(false));
  std::printf("decode + integrity + fingerprint:    %8.1f ns/message\n", run(true));
  return 0;
}
