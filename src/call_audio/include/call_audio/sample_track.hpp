#pragma once
// What the encode loop needs of the outgoing WebRTC track: write one encoded 20 ms sample.
#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar::call_audio {

struct MediaSample {
  std::vector<uint8_t> data;  // one Opus packet
  std::chrono::system_clock::time_point timestamp;
  std::chrono::milliseconds duration{20};
  uint32_t packet_timestamp = 0;  // 48 kHz sample counter after this frame
  // Frames left out since the previous written sample (silence gating). The track advances the
  // RTP timestamp by one duration per written sample plus one per dropped frame, so media time
  // keeps pace with the sampling clock (RFC 3550 section 5.1).
  uint16_t prev_dropped_packets = 0;
  uint16_t prev_padding_packets = 0;
};

class LocalSampleTrack {
 public:
  virtual ~LocalSampleTrack() = default;
  // Completes when the stack has taken the sample; the error is the stack's display text.
  virtual boost::asio::awaitable<Result<void>> write_sample(MediaSample sample) = 0;
};

}  // namespace quillamar::call_audio
