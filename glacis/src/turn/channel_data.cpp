#include "turn/channel_data.hpp"

#include <algorithm>

namespace glacis::turn {

std::optional<ChannelData> decode_channel_data(std::span<const std::uint8_t> p) {
  if (p.size() < kChannelDataHeader) return std::nullopt;
  const std::uint16_t ch = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  const std::size_t len = static_cast<std::size_t>((p[2] << 8) | p[3]);
  if (ch < kMinChannel || ch > kMaxChannel) return std::nullopt;
  if (len > p.size() - kChannelDataHeader) return std::nullopt;
  return ChannelData{ch, p.subspan(kChannelDataHeader, len)};
}

std::vector<std::uint8_t> encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool pad) {
  std::size_t total = kChannelDataHeader + data.size();
  if (pad) total = (total + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> out(total, 0);
  out[0] = static_cast<std::uint8_t>(channel >> 8);
  out[1] = static_cast<std::uint8_t>(channel);
  out[2] = static_cast<std::uint8_t>(data.size() >> 8);
  out[3] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + kChannelDataHeader);
  return out;
}

}  // namespace glacis::turn
