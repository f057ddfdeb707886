#pragma once
// Reflected CRC-32 with initial value and final xor all ones, for a given polynomial:
// 0xEDB88320 is the ISO-HDLC CRC of STUN FINGERPRINT (RFC 8489 §14.7), 0x82F63B78 the Castagnoli CRC
// (CRC-32C) of candidate foundations.
#include <array>
#include <cstdint>
#include <span>

namespace glacis::util {

template <std::uint32_t Poly>
std::uint32_t crc32_reflected(std::span<const std::uint8_t> data) {
  static constexpr auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? Poly ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace glacis::util
