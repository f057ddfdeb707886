#pragma once
// RTP packets (RFC 3550 §5.1) with RFC 8285 header extensions.
//
// RtpPacket::parse is bounds-checked and never throws: a header, CSRC list, extension block or
// padding count that runs past the buffer is an error text. The parsed packet owns copies of its
// parts, so it outlives the datagram it came from. build() writes the wire form back; with the
// same fields it gives the same bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace rtc::rtp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t FIXED_HEADER_SIZE = 12;
// RFC 8285 §4.2 and §4.3: the "defined by profile" values of the two extension forms.
inline constexpr std::uint16_t ONE_BYTE_PROFILE = 0xBEDE;
inline constexpr std::uint16_t TWO_BYTE_PROFILE_MASK = 0xFFF0;
inline constexpr std::uint16_t TWO_BYTE_PROFILE = 0x1000;

struct HeaderExtension {
  std::uint8_t id = 0;
  Bytes data;
  bool operator==(const HeaderExtension&) const = default;
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15
  // Extension block as it stood on the wire (profile word and raw words), kept whole so a packet
  // with an extension form we don't read still round-trips.
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  Bytes extension_data;  // a multiple of 4 bytes
  // The elements of a one- or two-byte extension block (RFC 8285); empty for other profiles.
  std::vector<HeaderExtension> extensions;
  Bytes payload;
  std::uint8_t padding = 0;  // number of padding bytes including the count byte; 0 for none

  static std::expected<RtpPacket, std::string> parse(ByteView in);
  // Builds the wire form. When `extensions` is not empty the extension block is encoded from it
  // (one-byte form when every id is 1..14 and every element 1..16 bytes, else two-byte);
  // otherwise extension_profile/extension_data are written as they are.
  std::expected<Bytes, std::string> build() const;

  const HeaderExtension* extension(std::uint8_t id) const;
  bool operator==(const RtpPacket&) const = default;
};

// The same reading without copies: the fields, and views into the buffer for the variable parts.
// Checks everything RtpPacket::parse checks (extension elements included), so a packet one takes
// the other takes too. Valid while the buffer is.
struct RtpView {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  ByteView csrcs;  // 4 bytes each
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  ByteView extension_data;
  ByteView payload;
  std::uint8_t padding = 0;

  static std::expected<RtpView, std::string> parse(ByteView in);
};

// Writes a fixed header with no CSRCs, extension or padding (what an audio sender sends) at the
// start of `out`; gives FIXED_HEADER_SIZE, or 0 when `out` is shorter.
std::size_t write_header(std::span<std::uint8_t> out, bool marker, std::uint8_t payload_type, std::uint16_t sequence,
                         std::uint32_t timestamp, std::uint32_t ssrc);

// RFC 8285 element lists out of and into an extension block's data words.
std::expected<std::vector<HeaderExtension>, std::string> parse_extensions(std::uint16_t profile, ByteView data);

// RFC 5761 §4: with RTP and RTCP on one port, a second byte (marker bit and PT) in 192..223 is RTCP
// (the RTCP packet types 192..223 cover SR 200, RR 201, SDES 202, BYE 203 and feedback 205/206).
// The payload types 64..95 are then unusable for RTP.
bool is_rtcp(ByteView in);

}  // namespace rtc::rtp
