/*
 * Converts samples and packets between the call audio engine's types and the WebRTC stack's,
 * moving the payload buffers and passing the stack's errors on unchanged.
 */
#include "media_tracks.hpp"

namespace quillamar::voice_channel {

boost::asio::awaitable<Result<void>> OutgoingTrack::write_sample(call_audio::MediaSample sample) {
  rtc::Sample s;
  s.data = std::move(sample.data);
  s.duration = sample.duration;
  s.prev_dropped_packets = sample.prev_dropped_packets;  // the gate's pause moves the RTP timestamp on
  auto r = co_await t_->write_sample(std::move(s));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// Only payload, payload type and timestamp go on; the other header fields stay behind.
boost::asio::awaitable<Result<call_playback::RtpPacket>> IncomingTrack::read_rtp() {
  auto r = co_await t_->read_rtp();
  if (!r) co_return std::unexpected(r.error());
  call_playback::RtpPacket p;
  p.payload = std::move(r->payload);
  p.payload_type = r->header.payload_type;
  p.timestamp = r->header.timestamp;
  co_return p;
}

}  // namespace quillamar::voice_channel
