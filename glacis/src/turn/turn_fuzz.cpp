// libFuzzer target: how the TURN client sorts what its server sends (ChannelData, Data indications,
// answers) and the attributes it then reads from an answer.
#include <cstddef>
#include <cstdint>

#include "turn/channel_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glacis;
  const std::span<const std::uint8_t> in(data, size);
  auto got = turn::classify_server_packet(in);
  if (auto* pd = std::get_if<turn::PeerData>(&got)) {
    // The payload is a view inside the packet, never past it.
    if (pd->data.size() > size || (size > 0 && (pd->data.data() < data || pd->data.data() + pd->data.size() > data + size)))
      __builtin_trap();
    if (pd->channel) {
      if (*pd->channel < turn::kMinChannel || *pd->channel > turn::kMaxChannel) __builtin_trap();
      for (bool pad : {false, true}) {
        auto wire = turn::encode_channel_data(*pd->channel, pd->data, pad);
        auto back = turn::decode_channel_data(wire);
        if (!back || back->channel != *pd->channel || !std::equal(back->data.begin(), back->data.end(), pd->data.begin(), pd->data.end()))
          __builtin_trap();
      }
    } else if (!pd->peer) {
      __builtin_trap();
    }
  } else if (auto* r = std::get_if<turn::Response>(&got)) {
    const auto& m = r->msg;
    (void)m.error_code();
    (void)m.realm();
    (void)m.nonce();
    (void)m.lifetime();
    (void)m.xor_address(stun::attr::XOR_RELAYED_ADDRESS);
    (void)m.xor_mapped_address();
    const auto key = stun::long_term_key("user", m.realm().value_or(""), "password");
    (void)m.check_message_integrity(stun::ByteView(key));
  }
  return 0;
}
