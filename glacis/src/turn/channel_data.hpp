#pragma once
// ChannelData messages (RFC 8656 §12.4): a 2-byte channel number in 0x4000-0x4FFF, a 2-byte length
// of the application data, then the data. Over UDP the datagram may end right after the data; over
// a stream it is padded to a multiple of 4 (§12.5), and the receiver ignores the padding either way.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "stun/message.hpp"

namespace glacis::turn {

inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;
inline constexpr std::size_t kChannelDataHeader = 4;

struct ChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> data;  // a view into the decoded packet
};

// The two top bits 01 mark ChannelData on a port shared with STUN (RFC 7983 §7, RFC 8656 §12).
inline bool looks_like_channel_data(std::span<const std::uint8_t> p) {
  return p.size() >= kChannelDataHeader && (p[0] & 0xC0) == 0x40;
}

// nullopt when the header is short, the number is outside the channel range, or the length runs past
// the packet.
std::optional<ChannelData> decode_channel_data(std::span<const std::uint8_t> packet);

// `pad` rounds the message up to a multiple of 4 bytes (for stream transports). The data must be
// at most 65535 bytes.
std::vector<std::uint8_t> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool pad);

// What arrives from the TURN server, sorted for the client's read loop.
struct PeerData {  // ChannelData (channel to be mapped to its peer) or a Data indication (peer given)
  std::optional<std::uint16_t> channel;
  std::optional<stun::SocketAddr> peer;
  std::span<const std::uint8_t> data;
};
struct Response {  // a success or error answer to one of our transactions
  stun::Message msg;
};
struct Ignored {};
using ServerPacket = std::variant<Ignored, PeerData, Response>;
// ChannelData that does not decode, STUN that does not decode, indications other than Data, Data
// indications without XOR-PEER-ADDRESS or DATA, requests and non-STUN bytes are Ignored.
ServerPacket classify_server_packet(std::span<const std::uint8_t> packet);

}  // namespace glacis::turn
