#pragma once
// What the decode task needs of a remote WebRTC audio track: read the next RTP packet.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace quillamar::call_playback {

struct RtpPacket {
  std::vector<uint8_t> payload;
  uint8_t payload_type = 0;
  uint32_t timestamp = 0;  // RTP media time, 48 kHz
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // The next packet, or an error text once the track is closed.
  virtual boost::asio::awaitable<Result<RtpPacket>> read_rtp() = 0;
};

}  // namespace quillamar::call_playback
