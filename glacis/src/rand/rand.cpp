#include "rand/rand.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <openssl/rand.h>

namespace glacis {
namespace {

// Per-thread buffer of CSPRNG output, refilled from OpenSSL's DRBG (seeded and reseeded from the
// system random source) so that short draws don't each cost a library call.
struct RandomPool {
  unsigned char buf[256];
  std::size_t pos = sizeof(buf);
  std::uint64_t next_u64() {
    if (pos + 8 > sizeof(buf)) {
      fill_random(buf, sizeof(buf));
      pos = 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | buf[pos++];
    return v;
  }
};
thread_local RandomPool t_pool;

}  // namespace

void fill_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      std::fputs("glacis: the system random source failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::uint64_t random_u64() { return t_pool.next_u64(); }
std::uint16_t random_u16() { return static_cast<std::uint16_t>(t_pool.next_u64()); }

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("random_below: bound 0");
  // Rejection sampling: drop draws from the incomplete top block so every value is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t v = t_pool.next_u64();
    if (v <= limit) return v % bound;
  }
}

std::string pick_random_chars(std::size_t n, std::string_view alphabet) {
  std::string out;
  if (n == 0) return out;
  if (alphabet.empty()) throw std::invalid_argument("pick_random_chars: empty alphabet");
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(alphabet[random_below(alphabet.size())]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {  // the character with that code, as UTF-8
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string random_ufrag() { return pick_random_chars(LEN_UFRAG, RUNES_ALPHA); }
std::string random_pwd() { return pick_random_chars(LEN_PWD, RUNES_ALPHA); }
std::string random_candidate_id() {
  return "candidate:" + pick_random_chars(LEN_CANDIDATE_ID, RUNES_CANDIDATE_ID_FOUNDATION);
}

std::string generate_mdns_name() {
  unsigned char b[16];
  fill_random(b, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122 §4.4)
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(42);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0F]);
  }
  return s + ".local";
}

}  // namespace glacis
