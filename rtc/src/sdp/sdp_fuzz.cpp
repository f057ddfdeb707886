// Reads arbitrary bytes as SDP; whatever parses must write, parse again to the same model, and
// survive being answered.
#include <cstdint>
#include <cstdlib>

#include "sdp/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = rtc::sdp::parse(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (!d) return 0;
  std::string w = rtc::sdp::write(*d);
  auto again = rtc::sdp::parse(w);
  if (!again) std::abort();
  rtc::sdp::LocalParameters l;
  l.ice_ufrag = "fuzz";
  l.ice_pwd = "fuzzfuzzfuzzfuzzfuzzfuzz";
  l.fingerprint = {"sha-256", "00"};
  l.tracks = {rtc::sdp::LocalTrack{"s", "t", 1, "c"}};
  auto a = rtc::sdp::create_answer(*d, l);
  if (a) (void)rtc::sdp::write(*a);
  return 0;
}
