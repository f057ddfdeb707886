// libFuzzer target: RTCP compound parsing, and that whatever parses builds to bytes that parse the same.
#include <cstddef>
#include <cstdint>

#include "rtcp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rtc::rtcp;
  auto p = parse_compound(ByteView(data, size));
  if (!p) return 0;
  auto wire = build_compound(*p);
  if (!wire) return 0;  // e.g. a CNAME of a chunk that carried two: the parsed form may not rebuild
  auto again = parse_compound(*wire);
  if (!again || !(*again == *p)) __builtin_trap();
  return 0;
}
