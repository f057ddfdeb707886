// libFuzzer target: RTP parsing (the copying and the copy-free reading agree), and that whatever parses builds back to a packet that parses the same.
#include <cstddef>
#include <cstdint>

#include "rtp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rtc::rtp;
  const ByteView in(data, size);
  (void)is_rtcp(in);
  auto p = RtpPacket::parse(in);
  auto v = RtpView::parse(in);
  if (static_cast<bool>(p) != static_cast<bool>(v)) __builtin_trap();  // the two readings take the same packets
  if (!p) return 0;
  // The view's parts lie inside the datagram and hold what the copies hold.
  if (v->payload.size() != p->payload.size() || v->payload.data() < data || v->payload.data() + v->payload.size() > data + size)
    __builtin_trap();
  for (std::size_t i = 0; i < v->payload.size(); ++i)
    if (v->payload[i] != p->payload[i]) __builtin_trap();
  // Rebuild from the raw extension block so the wire form is reproduced as read.
  RtpPacket raw = *p;
  raw.extensions.clear();
  auto wire = raw.build();
  if (!wire) __builtin_trap();
  auto again = RtpPacket::parse(*wire);
  if (!again || !(*again == *p)) __builtin_trap();
  (void)p->extension(1);
  return 0;
}
