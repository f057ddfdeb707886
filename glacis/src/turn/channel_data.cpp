/*
 * Frames and unframes TURN channel data, and sorts each packet from the server into peer data, a
 * transaction response or something to ignore. Decoded payloads are views into the caller's
 * packet, which must outlive them, while a Response owns its message.
 */
#include "turn/channel_data.hpp"

#include <algorithm>

namespace glacis::turn {

std::optional<ChannelData> decode_channel_data(std::span<const std::uint8_t> p) {
  // Must come first: it guards the header reads and keeps the subtraction below from wrapping.
  if (p.size() < kChannelDataHeader) return std::nullopt;
  const std::uint16_t ch = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  const std::size_t len = static_cast<std::size_t>((p[2] << 8) | p[3]);
  if (ch < kMinChannel || ch > kMaxChannel) return std::nullopt;
  // Extra bytes are accepted as padding: length 5 in a 12-byte packet passes, and the view is cut
  // to 5.
  if (len > p.size() - kChannelDataHeader) return std::nullopt;
  return ChannelData{ch, p.subspan(kChannelDataHeader, len)};
}

std::vector<std::uint8_t> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool pad) {
  std::size_t total = kChannelDataHeader + data.size();
  // Five data bytes make 9 in total, rounded up to 12; the length field still says 5.
  if (pad) total = (total + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> out(total, 0);
  out[0] = static_cast<std::uint8_t>(channel >> 8);
  out[1] = static_cast<std::uint8_t>(channel);
  out[2] = static_cast<std::uint8_t>(data.size() >> 8);
  out[3] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + kChannelDataHeader);
  return out;
}

ServerPacket classify_server_packet(std::span<const std::uint8_t> packet) {
  // First bytes 0x50 to 0x7F also enter here, fail the channel range and are ignored without being
  // tried as STUN.
  if (looks_like_channel_data(packet)) {
    auto cd = decode_channel_data(packet);
    if (!cd) return Ignored{};
    return PeerData{cd->channel, std::nullopt, cd->data};
  }
  if (!stun::is_stun_message(packet)) return Ignored{};
  auto m = stun::Message::decode(packet);
  if (!m) return Ignored{};
  const auto cls = m->type().cls;
  if (cls == stun::Class::SuccessResponse || cls == stun::Class::ErrorResponse) return Response{std::move(*m)};
  if (m->type() != stun::MessageType(stun::Method::Data, stun::Class::Indication)) return Ignored{};
  auto peer = m->xor_address(stun::attr::XOR_PEER_ADDRESS);
  auto data = m->data();
  if (!peer || !data) return Ignored{};
  // The data view points into the caller's packet: the message's bytes are a copy of it.
  const auto& a = *data;
  // `m` dies on return, so the view is rebuilt at the same offset in the packet.
  const auto offset = static_cast<std::size_t>(a.data() - m->bytes().data());
  return PeerData{std::nullopt, *peer, packet.subspan(offset, a.size())};
}

}  // namespace glacis::turn
