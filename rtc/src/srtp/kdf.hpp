#pragma once
// SRTP session key derivation, apart from SrtpSession so that tests can check it on its own.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace rtc::srtp::detail {

// RFC 3711 §4.3.2: what each derived key is for.
enum class Label : std::uint8_t { RtpKey = 0, RtpAuth = 1, RtpSalt = 2, RtcpKey = 3, RtcpAuth = 4, RtcpSalt = 5 };

// RFC 3711 §4.3.1 with a key derivation rate of 0, on the AES-CM PRF of §4.3.3: fills `out` with
// AES-128 counter-mode key stream under `master_key`, starting at x = master_salt XOR (label << 48)
// followed by a zero 16-bit block counter.
std::expected<void, std::string> derive_session_key(std::span<const std::uint8_t, 16> master_key,
                                                    std::span<const std::uint8_t, 14> master_salt, Label label,
                                                    std::span<std::uint8_t> out);

}  // namespace rtc::srtp::detail
