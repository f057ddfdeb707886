/*
 * Turns one text frame into a decision about where it goes, in two steps. The reader checks size
 * first and JSON shape second, then hands on the object with its type and sender already
 * extracted. The router compares the type exactly, case included, and builds a Route value that
 * the caller has to carry out; nothing here emits, logs or keeps state. Small helpers replace
 * missing members with fixed defaults, so a known type gives its route however incomplete the
 * message is.
 */
#include "p2p/messages.hpp"

#include <limits>

#include "base/events.hpp"
#include "base/json_strict.hpp"

namespace quillamar::p2p {
namespace {

// Returns a pointer into `o`, valid only while `o` is alive and unchanged. A non-object counts as
// having no members, so callers may pass a value of any JSON type. A member holding null is still
// found, which matters wherever a fallback depends on absence.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
Json as_is(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  return m ? *m : Json(nullptr);
}
// The empty array stands in for a missing member only; a present value passes through whatever its
// type, null included.
Json array_or_empty(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  return m ? *m : Json::array();
}
std::string text_or_empty(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
bool bool_or_false(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  return m && m->is_boolean() && m->get<bool>();
}
// The unsigned test comes first because the integer test also accepts unsigned values:
// 18446744073709551615 read as int64_t would turn negative and end as 0. Negative numbers,
// fractions and text all give 0.
uint64_t integer_or_zero(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer()) {
    int64_t v = m->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// The route keeps the event name as a view, so the name passed in must outlive the route.
EmitRoute emit(std::string_view event, Json payload) { return EmitRoute{event, std::move(payload)}; }

}  // namespace

std::string signaling_sender_id(const Json& msg) {
  const Json* m = member(msg, "fromId");
  if (!m) m = member(msg, "fromUserId");
  if (!m) return {};
  if (m->is_string()) return m->get<std::string>();
  // Writing the number out makes a numeric 42 and the text "42" the same sender.
  if (m->is_number()) return m->dump();
  return {};
}

rtc::RtcIceCandidateInit parse_candidate_init(const Json& v) {
  rtc::RtcIceCandidateInit c;
  if (v.is_string()) {
    c.candidate = v.get<std::string>();
    return c;
  }
  c.candidate = text_or_empty(v, "candidate");
  const Json* mid = member(v, "sdpMid");
  if (!mid) mid = member(v, "sdp_mid");
  // An empty mid is left unset. The older spelling is tried only when "sdpMid" is absent, so
  // "sdpMid":"" beside "sdp_mid":"1" also leaves it unset.
  if (mid && mid->is_string() && !mid->get_ref<const std::string&>().empty()) c.sdp_mid = mid->get<std::string>();
  const Json* idx = member(v, "sdpMLineIndex");
  if (!idx) idx = member(v, "sdp_mline_index");
  if (idx && (idx->is_number_unsigned() || idx->is_number_integer())) {
    // Both integer forms become one signed value, with -1 for an unsigned one out of range. The
    // check keeps the narrowing cast from wrapping: 70000 would otherwise become index 4464, but
    // here the index stays unset.
    int64_t i = idx->is_number_unsigned() ? (idx->get<uint64_t>() > 65535 ? -1 : int64_t(idx->get<uint64_t>()))
                                          : idx->get<int64_t>();
    if (i >= 0 && i <= 65535) c.sdp_mline_index = static_cast<uint16_t>(i);
  }
  return c;
}

std::string_view drop_reason_text(DropReason r) {
  switch (r) {
    case DropReason::TooLarge: return "longer than 1 MiB";
    case DropReason::NotJson: return "not JSON";
    case DropReason::NotObject: return "not a JSON object";
    case DropReason::NoType: return "no text \"type\"";
  }
  return "?";
}

std::variant<IncomingMessage, DropReason> read_signaling_message(std::string_view text, size_t size) {
  // `size` catches a frame whose text was not kept, which would otherwise be parsed as empty text.
  // Exactly 1048576 bytes still passes.
  if (size > kMaxIncomingFrameBytes || text.size() > kMaxIncomingFrameBytes) return DropReason::TooLarge;
  Json msg = parse_json_value(text);
  if (msg.is_discarded()) return DropReason::NotJson;
  if (!msg.is_object()) return DropReason::NotObject;
  auto t = msg.find("type");
  if (t == msg.end() || !t->is_string()) return DropReason::NoType;
  IncomingMessage m;
  m.type = t->get<std::string>();
  m.sender = signaling_sender_id(msg);
  // The move comes last because `t` points into `msg` and the sender is read from it.
  m.msg = std::move(msg);
  return m;
}

Route route_signaling_message(const IncomingMessage& in) {
  namespace ev = events;
  const Json& m = in.msg;
  const std::string& t = in.type;
  const std::string& from = in.sender;
  if (t == "webrtc-offer" || t == "p2p-offer") return emit(ev::kDmWebrtcOffer, {{"fromId", from}, {"offer", as_is(m, "offer")}});
  if (t == "webrtc-answer" || t == "p2p-answer") {
    AnswerRoute r;
    r.answer = as_is(m, "answer");
    // An answer that is not an object, such as a bare text, gives an empty sdp while `answer`
    // keeps the value for the page. The route holds no sender; the caller takes it from the
    // message.
    r.sdp = text_or_empty(r.answer, "sdp");
    return r;
  }
  if (t == "webrtc-ice-candidate" || t == "p2p-ice-candidate") {
    CandidateRoute r;
    r.candidate = as_is(m, "candidate");
    r.init = parse_candidate_init(r.candidate);
    return r;
  }
  if (t == "dm-video-offer") return emit(ev::kDmVideoWebrtcOffer, {{"fromId", from}, {"offer", as_is(m, "offer")}});
  if (t == "dm-video-answer") return emit(ev::kDmVideoWebrtcAnswer, {{"fromId", from}, {"answer", as_is(m, "answer")}});
  if (t == "dm-video-ice-candidate")
    return emit(ev::kDmVideoWebrtcIceCandidate, {{"fromId", from}, {"candidate", as_is(m, "candidate")}});
  if (t == "call-invite") {
    Json p = {{"fromId", from}, {"video", bool_or_false(m, "video")}};
    if (std::string room = text_or_empty(m, "roomId"); !room.empty()) p["roomId"] = room;
    // Only a true "livekitDm" is passed on: the page treats a missing and a false one alike, and a
    // payload with the member means a LiveKit call.
    if (const Json* lk = member(m, "livekitDm"); lk && lk->is_boolean() && lk->get<bool>()) p["livekitDm"] = true;
    return emit(ev::kDmCallInvite, std::move(p));
  }
  if (t == "call-accept") return emit(ev::kDmCallAccept, {{"fromId", from}, {"video", bool_or_false(m, "video")}});
  if (t == "call-reject") return emit(ev::kDmCallReject, {{"fromId", from}});
  if (t == "file-offer")
    return emit(ev::kP2pFileOffer, {{"fromId", from},
                                    {"offer", as_is(m, "offer")},
                                    {"fileName", text_or_empty(m, "fileName")},
                                    {"fileSize", integer_or_zero(m, "fileSize")},
                                    {"offerId", text_or_empty(m, "offerId")}});
  if (t == "file-accept") return FileAcceptRoute{text_or_empty(m, "offerId"), as_is(m, "answer")};
  if (t == "file-reject") return emit(ev::kP2pFileReject, {{"offerId", text_or_empty(m, "offerId")}});
  if (t == "file-received") return emit(ev::kP2pFileReceived, {{"offerId", text_or_empty(m, "offerId")}});
  if (t == "voice-room-updated")
    return emit(ev::kVoiceRoomUpdated, {{"roomId", text_or_empty(m, "roomId")},
                                        {"members", array_or_empty(m, "members")},
                                        {"invitees", array_or_empty(m, "invitees")},
                                        {"hostId", text_or_empty(m, "hostId")}});
  if (t == "voice-room-expired") return emit(ev::kVoiceRoomExpired, {{"roomId", text_or_empty(m, "roomId")}});
  if (t == "voice-room-request-sent") return emit(ev::kVoiceRoomRequestSent, {{"roomId", text_or_empty(m, "roomId")}});
  if (t == "voice-room-peer-wants-join")
    return emit(ev::kVoiceRoomPeerWantsJoin, {{"roomId", text_or_empty(m, "roomId")}, {"fromId", text_or_empty(m, "fromId")}});
  if (t == "voice-room-error")
    return emit(ev::kVoiceRoomError, {{"roomId", text_or_empty(m, "roomId")}, {"error", text_or_empty(m, "error")}});
  // Here a missing room id reaches the page as null, where the other voice room events send an
  // empty text.
  if (t == "voice-room-found")
    return emit(ev::kVoiceRoomFound, {{"roomId", as_is(m, "roomId")},
                                      {"hostId", text_or_empty(m, "hostId")},
                                      {"members", array_or_empty(m, "members")}});
  if (t == "server-voice-presence") return emit(ev::kServerVoicePresence, m);
  // The service's answers to a registration carry nothing the client reads.
  if (t == "signaling-registered" || t == "p2p-registered") return IgnoreRoute{false};
  return IgnoreRoute{true};
}

}  // namespace quillamar::p2p
