#pragma once
// Random texts for ICE: credentials, candidate ids, mDNS host names. A per-thread CSPRNG seeded from
// the system random source (OpenSSL's DRBG, which reseeds itself); indexes are drawn without bias.
#include <cstdint>
#include <string>
#include <string_view>

namespace glacis {

inline constexpr std::string_view RUNES_ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view RUNES_CANDIDATE_ID_FOUNDATION =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
inline constexpr std::size_t LEN_UFRAG = 16;
inline constexpr std::size_t LEN_PWD = 32;
inline constexpr std::size_t LEN_CANDIDATE_ID = 32;

// n characters, each the alphabet byte at a uniform index (a byte >= 128 is written as UTF-8).
// An empty alphabet with n > 0 is a programming error (std::invalid_argument).
std::string pick_random_chars(std::size_t n, std::string_view alphabet);
inline std::string random_string_from(std::size_t n, std::string_view alphabet) { return pick_random_chars(n, alphabet); }
inline std::string random_string(std::size_t n, std::string_view alphabet) { return pick_random_chars(n, alphabet); }
std::string random_ufrag();         // 16 letters
std::string random_pwd();           // 32 letters
std::string random_candidate_id();  // "candidate:" + 32 ICE characters
std::string generate_mdns_name();   // version-4 UUID, lower-case hex, + ".local"

// A uniform integer in [0, bound) (bound > 0) from the thread's CSPRNG.
std::uint64_t random_below(std::uint64_t bound);
std::uint16_t random_u16();
std::uint64_t random_u64();
// Fills `out` from the system CSPRNG; aborts the process if the random source fails (no caller
// can go on without randomness).
void fill_random(void* out, std::size_t n);

}  // namespace glacis
