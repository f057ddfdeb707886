#pragma once
// RTCP compound packets (RFC 3550 §6): sender and receiver reports with their report blocks, SDES
// CNAME items and BYE. Other packet types (feedback, XR, APP, ...) are kept as raw bytes, skipped by
// their length word, so a compound from a browser still parses.
//
// parse_compound is bounds-checked and never throws; it checks each packet's version and that the
// length words tile the buffer exactly (RFC 3550 §6.1, A.2).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rtc::rtcp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t PT_SR = 200;
inline constexpr std::uint8_t PT_RR = 201;
inline constexpr std::uint8_t PT_SDES = 202;
inline constexpr std::uint8_t PT_BYE = 203;
inline constexpr std::uint8_t SDES_CNAME = 1;

// RFC 3550 §6.4.1 report block.
struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_timestamp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::string cname;  // empty when the chunk has no CNAME item; other items are skipped
  bool operator==(const SdesChunk&) const = default;
};

struct Sdes {
  std::vector<SdesChunk> chunks;
  bool operator==(const Sdes&) const = default;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// A packet of a type not read here, whole (header included).
struct Unknown {
  std::uint8_t type = 0;
  Bytes raw;
  bool operator==(const Unknown&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Unknown>;

std::expected<std::vector<Packet>, std::string> parse_compound(ByteView in);
// Builds a compound packet from its parts in order. RFC 3550 §6.1 wants an SR or RR first and an
// SDES with a CNAME in each compound; that is the caller's choice of parts, not checked here.
std::expected<Bytes, std::string> build_compound(const std::vector<Packet>& packets);

}  // namespace rtc::rtcp
