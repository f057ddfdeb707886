#pragma once
// The WebRTC stack's tracks as the call audio engine sees them: the shared outgoing Opus track as
// the capture's sample sink, a remote track as the decode task's packet source.
#include <memory>

#include <rtc/peer_connection.hpp>

#include "call_audio/sample_track.hpp"
#include "call_playback/remote_track.hpp"

namespace quillamar::voice_channel {

class OutgoingTrack final : public call_audio::LocalSampleTrack {
 public:
  explicit OutgoingTrack(std::shared_ptr<rtc::TrackLocalStaticSample> t) : t_(std::move(t)) {}
  boost::asio::awaitable<Result<void>> write_sample(call_audio::MediaSample sample) override;

 private:
  std::shared_ptr<rtc::TrackLocalStaticSample> t_;
};

class IncomingTrack final : public call_playback::RemoteTrack {
 public:
  explicit IncomingTrack(std::shared_ptr<rtc::TrackRemote> t) : t_(std::move(t)) {}
  boost::asio::awaitable<Result<call_playback::RtpPacket>> read_rtp() override;

 private:
  std::shared_ptr<rtc::TrackRemote> t_;
};

}  // namespace quillamar::voice_channel
