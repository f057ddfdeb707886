// libFuzzer target: SRTP/SRTCP from the network. The first byte picks the profile and RTP or RTCP,
// the second a bit to flip, the rest is the packet. Whatever arrives is refused or opens to no more
// bytes than it had; what our sender seals opens to exactly what was sealed; and with any one bit
// flipped, a sealed packet is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "srtp/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rtc::srtp;
  if (size < 2) return 0;
  const Profile profile = data[0] & 1 ? Profile::AesCm128HmacSha1_80 : Profile::AeadAes128Gcm;
  const bool rtcp = data[0] & 2;
  const std::size_t flip = data[1];
  const std::vector<std::uint8_t> in(data + 2, data + size);
  std::vector<std::uint8_t> material(keying_material_length(profile));
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto tx = SrtpSession::create(profile, material, Role::Client);
  auto rx = SrtpSession::create(profile, material, Role::Server);
  if (!tx || !rx) __builtin_trap();

  std::vector<std::uint8_t> buf(in.size() + MAX_TRAILER);
  std::copy(in.begin(), in.end(), buf.begin());
  auto opened = rtcp ? rx->unprotect_rtcp_in_place(buf, in.size()) : rx->unprotect_rtp_in_place(buf, in.size());
  if (opened && *opened > in.size()) __builtin_trap();

  auto sealed_len = rtcp ? tx->protect_rtcp(in, buf) : tx->protect_rtp(in, buf);
  if (!sealed_len) return 0;
  if (*sealed_len <= in.size() || *sealed_len > in.size() + MAX_TRAILER) __builtin_trap();
  const std::vector<std::uint8_t> sealed(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*sealed_len));
  std::vector<std::uint8_t> forged = sealed;
  forged[flip / 8 % forged.size()] ^= static_cast<std::uint8_t>(1u << (flip % 8));
  std::vector<std::uint8_t> out(sealed.size());
  // Forged first: the good packet must still open after it (a refusal leaves no state behind).
  auto bad = rtcp ? rx->unprotect_rtcp(forged, out) : rx->unprotect_rtp(forged, out);
  if (bad) __builtin_trap();
  auto good = rtcp ? rx->unprotect_rtcp(sealed, out) : rx->unprotect_rtp(sealed, out);
  if (!good || *good != in.size() || !std::equal(in.begin(), in.end(), out.begin())) __builtin_trap();
  return 0;
}
