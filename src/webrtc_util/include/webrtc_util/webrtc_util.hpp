#pragma once
// The WebRTC API object every peer connection of the program is made from, and the two background
// tasks that keep reading the RTCP of its RTP senders and receivers. Log target
// "quillamar_lib::webrtc_util", tag "[webrtc]".
//
// Who runs what: an API is built wherever a call or voice session sets itself up (a runtime
// worker), and the RTCP drains run on the executor of the connection they serve until their sender
// or receiver stops; the caller owns the API and the connection, the drain holds only its sender
// or receiver. Nothing here blocks; the ICE server fetch is an awaitable HTTP request.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <rtc/peer_connection.hpp>

namespace quillamar::webrtc_util {

inline constexpr const char* kLogTarget = "quillamar_lib::webrtc_util";

// ICE timeouts handed to every agent. The failed timeout lies past the call watchdog's 75 s, so a
// call that never connects is ended by the watchdog with its own reason, not by the agent.
inline constexpr std::chrono::seconds kIceDisconnectedTimeout{15};
inline constexpr std::chrono::seconds kIceFailedTimeout{78};
inline constexpr std::chrono::seconds kIceKeepaliveInterval{3};
// First wait before a DTLS flight is sent again (it doubles after each). The stack's own one
// second, doubling, kept a call under a tenth's packet loss silent for 8 to 18 s after ICE had
// connected: a lost flight of the handshake cost a second, then two, then four.
inline constexpr std::chrono::milliseconds kDtlsFirstRetransmit{100};

// A new API: the stack's default codecs and interceptors, the ICE timeouts and the DTLS wait
// above; everything else at the stack's defaults. Each caller owns its object. Throws
// std::runtime_error naming the step when a default registration fails (the built-in tables make
// that an internal error).
std::shared_ptr<rtc::Api> build_webrtc_api();

// The same on a setting engine the caller prepared (network restrictions of tests and benches);
// the ICE timeouts are set over whatever it holds.
std::shared_ptr<rtc::Api> build_webrtc_api(rtc::SettingEngine base);

// Reads and discards the sender's incoming RTCP until a read fails (sender stopped, transport or
// connection closed), then logs one debug line and ends.
boost::asio::awaitable<void> drain_sender_rtcp(std::shared_ptr<rtc::RtpSender> sender);

// The same for a remote track's receiver.
boost::asio::awaitable<void> drain_receiver_rtcp(std::shared_ptr<rtc::RtpReceiver> receiver);

// Start the drains as detached tasks on the runtime; nothing waits for them.
void spawn_sender_rtcp_drain(std::shared_ptr<rtc::RtpSender> sender);
void spawn_receiver_rtcp_drain(std::shared_ptr<rtc::RtpReceiver> receiver);

}  // namespace quillamar::webrtc_util
