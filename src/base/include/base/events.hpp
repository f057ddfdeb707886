#pragma once
// Every event the native side emits to the page. The set is fixed: emit only these names.
#include <array>
#include <string_view>

namespace quillamar::events {

// Application core (the mute hot key).
inline constexpr std::string_view kVoiceMuteChanged = "voice-mute-changed";  // {"muted"}
inline constexpr std::string_view kCallMuteChanged = "call-mute-changed";    // {"muted"}

// Signaling.
inline constexpr std::string_view kSignalingConnectError = "signaling-connect-error";  // {"error"}
inline constexpr std::string_view kDmCallInvite = "dm-call-invite";  // {"fromId","video","roomId"?,"livekitDm"?}
inline constexpr std::string_view kDmCallAccept = "dm-call-accept";  // {"fromId","video"}
inline constexpr std::string_view kDmCallReject = "dm-call-reject";  // {"fromId"}
inline constexpr std::string_view kDmWebrtcOffer = "dm-webrtc-offer";                // {"fromId","offer"}
inline constexpr std::string_view kDmWebrtcAnswer = "dm-webrtc-answer";              // {"fromId","answer"}
inline constexpr std::string_view kDmWebrtcIceCandidate = "dm-webrtc-ice-candidate";  // {"fromId","candidate"}
inline constexpr std::string_view kDmVideoWebrtcOffer = "dm-video-webrtc-offer";      // {"fromId","offer"}
inline constexpr std::string_view kDmVideoWebrtcAnswer = "dm-video-webrtc-answer";    // {"fromId","answer"}
inline constexpr std::string_view kDmVideoWebrtcIceCandidate = "dm-video-webrtc-ice-candidate";  // {"fromId","candidate"}
inline constexpr std::string_view kVoiceRoomUpdated = "voice-room-updated";  // {"roomId","members","hostId","invitees"}
inline constexpr std::string_view kVoiceRoomExpired = "voice-room-expired";  // {"roomId"}
inline constexpr std::string_view kVoiceRoomPeerWantsJoin = "voice-room-peer-wants-join";  // {"roomId","fromId"}
inline constexpr std::string_view kVoiceRoomError = "voice-room-error";                    // {"roomId","error"}
inline constexpr std::string_view kVoiceRoomFound = "voice-room-found";  // {"roomId","hostId","members"}
inline constexpr std::string_view kVoiceRoomRequestSent = "voice-room-request-sent";  // {"roomId"}
inline constexpr std::string_view kServerVoicePresence = "server-voice-presence";  // the message itself
inline constexpr std::string_view kP2pFileOffer = "p2p-file-offer";  // {"fromId","offer","fileName","fileSize","offerId"}
inline constexpr std::string_view kP2pFileReject = "p2p-file-reject";      // {"offerId"}
inline constexpr std::string_view kP2pFileReceived = "p2p-file-received";  // {"offerId"}

// Direct calls.
inline constexpr std::string_view kCallPhaseChanged = "call-phase-changed";  // {"peerId","phase"}
inline constexpr std::string_view kCallIceState = "call-ice-state";          // {"peerId","state"}
inline constexpr std::string_view kCallConnected = "call-connected";         // {"peerId","connectedAtMs"}
inline constexpr std::string_view kCallIceRoute = "call-ice-route";  // {"peerId","kind","label","localType","remoteType","rttMs"}
inline constexpr std::string_view kCallEnded = "call-ended";         // {"peerId","reason"}
// {"peerId","candidate","sdpMid","sdpMLineIndex"}: note the upper-case L, unlike the command key.
inline constexpr std::string_view kCallIceCandidate = "call-ice-candidate";

// Voice channels.
inline constexpr std::string_view kVoicePeersChanged = "voice-peers-changed";  // {"peers":[{"id","nickname"}]}
inline constexpr std::string_view kVoiceUserJoined = "voice-user-joined";      // {"userId","nickname"}
inline constexpr std::string_view kVoiceUserLeft = "voice-user-left";          // {"userId"}
inline constexpr std::string_view kVoiceDisconnected = "voice-disconnected";   // {} (an empty object, not null)
inline constexpr std::string_view kVoiceConnectionDegraded = "voice-connection-degraded";  // {"peerId","state"}
// A member's connection is connected (again, after "voice-connection-degraded": media is back).
inline constexpr std::string_view kVoiceConnectionRestored = "voice-connection-restored";  // {"peerId"}

inline constexpr std::array kAll{
    kVoiceMuteChanged,      kCallMuteChanged,        kSignalingConnectError,     kDmCallInvite,
    kDmCallAccept,          kDmCallReject,           kDmWebrtcOffer,             kDmWebrtcAnswer,
    kDmWebrtcIceCandidate,  kDmVideoWebrtcOffer,     kDmVideoWebrtcAnswer,       kDmVideoWebrtcIceCandidate,
    kVoiceRoomUpdated,      kVoiceRoomExpired,       kVoiceRoomPeerWantsJoin,    kVoiceRoomError,
    kVoiceRoomFound,        kVoiceRoomRequestSent,   kServerVoicePresence,       kP2pFileOffer,
    kP2pFileReject,         kP2pFileReceived,        kCallPhaseChanged,          kCallIceState,
    kCallConnected,         kCallIceRoute,           kCallEnded,                 kCallIceCandidate,
    kVoicePeersChanged,     kVoiceUserJoined,        kVoiceUserLeft,             kVoiceDisconnected,
    kVoiceConnectionDegraded, kVoiceConnectionRestored,
};

// Event names are kebab-case: lower-case letters, digits and "-".
consteval bool is_event_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
consteval bool all_event_names_valid() {
  for (size_t i = 0; i < kAll.size(); ++i) {
    if (!is_event_name(kAll[i])) return false;
    for (size_t j = 0; j < i; ++j)
      if (kAll[i] == kAll[j]) return false;
  }
  return true;
}
static_assert(kAll.size() == 34 && all_event_names_valid());

}  // namespace quillamar::events
