// libFuzzer target: RTP parsing, and that whatever parses builds back to a packet that parses the same.
#include <cstddef>
#include <cstdint>

#include "rtp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rtc::rtp;
  const ByteView in(data, size);
  (void)is_rtcp(in);
  auto p = RtpPacket::parse(in);
  if (!p) return 0;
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
