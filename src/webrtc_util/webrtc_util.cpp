/*
 * Builds the WebRTC API object from a setting engine, codecs and interceptors, and runs the loops
 * that keep reading RTCP from RTP senders and receivers. The API must exist first, since the
 * connections made from it supply the senders and receivers; each drain is then started once per
 * object. A drain shares no state with the others and ends at its first failed read.
 */
#include "webrtc_util/webrtc_util.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"

namespace quillamar::webrtc_util {

std::shared_ptr<rtc::Api> build_webrtc_api() { return build_webrtc_api(rtc::SettingEngine{}); }

std::shared_ptr<rtc::Api> build_webrtc_api(rtc::SettingEngine settings) {
  // Set after the caller's own values, so a prepared 1 s/2 s pair becomes 15 s/78 s, while
  // settings not touched here, such as the receive MTU, survive.
  settings.set_ice_timeouts(kIceDisconnectedTimeout, kIceFailedTimeout, kIceKeepaliveInterval);
  // With doubling, three lost flights in a row cost 100 + 200 + 400 = 700 ms.
  settings.set_dtls_retransmission_interval(kDtlsFirstRetransmit);

  rtc::MediaEngine media;
  if (auto r = media.register_default_codecs(); !r) throw std::runtime_error("register_default_codecs: " + r.error());
  rtc::InterceptorRegistry interceptors;
  // Takes the media engine by name, so this must run before `media` is moved into the builder.
  if (auto r = interceptors.register_default_interceptors(media); !r)
    throw std::runtime_error("register_default_interceptors: " + r.error());

  return rtc::ApiBuilder()
      .with_setting_engine(std::move(settings))
      .with_media_engine(std::move(media))
      .with_interceptor_registry(std::move(interceptors))
      .build();
}

boost::asio::awaitable<void> drain_sender_rtcp(std::shared_ptr<rtc::RtpSender> sender) {
  // One buffer for the task's life: the reports arrive every second per connection.
  std::vector<std::uint8_t> buf(3000, 0);
  std::string why;
  for (;;) {
    // The bytes are overwritten by the next read; any error ends the loop, with no retry.
    auto n = co_await sender->read(buf);
    if (!n) {
      why = n.error();
      break;
    }
  }
  logger(kLogTarget)->debug("[webrtc] RTPSender RTCP reader baigėsi: {}", why);
}

boost::asio::awaitable<void> drain_receiver_rtcp(std::shared_ptr<rtc::RtpReceiver> receiver) {
  std::string why;
  for (;;) {
    // Reads whole packets, so no buffer is kept here.
    auto packets = co_await receiver->read_rtcp();
    if (!packets) {
      why = packets.error();
      break;
    }
  }
  logger(kLogTarget)->debug("[webrtc] RTPReceiver RTCP reader baigėsi: {}", why);
}

void spawn_sender_rtcp_drain(std::shared_ptr<rtc::RtpSender> sender) {
  // The coroutine's by-value parameter keeps the sender alive after this function returns, until
  // the drain ends.
  spawn(runtime_executor(), drain_sender_rtcp(std::move(sender)), kLogTarget);
}

void spawn_receiver_rtcp_drain(std::shared_ptr<rtc::RtpReceiver> receiver) {
  spawn(runtime_executor(), drain_receiver_rtcp(std::move(receiver)), kLogTarget);
}

}  // namespace quillamar::webrtc_util
