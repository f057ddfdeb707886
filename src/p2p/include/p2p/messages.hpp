#pragma once
// Incoming signaling messages: reading one text frame and deciding where it goes. Pure functions,
// so that the session, the tests and the fuzzer share them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <rtc/peer_connection.hpp>

#include "base/result.hpp"

namespace quillamar::p2p {

// Frames longer than this are not parsed.
inline constexpr size_t kMaxIncomingFrameBytes = 1 << 20;

// The sender of a received message: "fromId", else "fromUserId"; a text as it is, a number in its
// decimal form, anything else (or neither member) the empty text. A "fromId" of another type does
// not fall back to "fromUserId".
std::string signaling_sender_id(const Json& msg);

// A candidate value as signaling carries it (a text is the candidate line itself; an object gives
// "candidate", "sdpMid" or "sdp_mid", "sdpMLineIndex" or "sdp_mline_index"). Never fails.
rtc::RtcIceCandidateInit parse_candidate_init(const Json& v);

struct IncomingMessage {
  Json msg;
  std::string type;
  std::string sender;
};

// Why a frame was dropped (logged at debug level; the text never holds the frame's content).
enum class DropReason { TooLarge, NotJson, NotObject, NoType };
std::string_view drop_reason_text(DropReason r);

// Parses one text frame of `size` bytes (`text` is empty when the frame was too long to keep).
std::variant<IncomingMessage, DropReason> read_signaling_message(std::string_view text, size_t size);

// Where a message goes.
struct EmitRoute {
  std::string_view event;
  Json payload;
};
struct AnswerRoute {   // the native call first, then "dm-webrtc-answer"
  std::string sdp;     // empty: straight to the page
  Json answer;
};
struct CandidateRoute {  // the native call first, then "dm-webrtc-ice-candidate"
  rtc::RtcIceCandidateInit init;
  Json candidate;
};
struct FileAcceptRoute {
  std::string offer_id;
  Json answer;
};
struct IgnoreRoute {
  bool unknown = false;  // a type nobody handles (logged); false: a known type with nothing to do
};
using Route = std::variant<EmitRoute, AnswerRoute, CandidateRoute, FileAcceptRoute, IgnoreRoute>;

Route route_signaling_message(const IncomingMessage& m);

}  // namespace quillamar::p2p
