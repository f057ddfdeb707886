// Incoming signaling messages: what the reader drops, and where the router sends each type with
// which payload (written as the event emit writes it: compact, keys in ascending order).
#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/io_context.hpp>

#include "p2p/messages.hpp"
#include "p2p/outbox.hpp"

namespace quillamar::p2p {
namespace {

// Runs a frame through the reader and the router and flattens the result into one line, so a table
// row can check the destination and the whole payload with a single string comparison. Each kind
// of route has its own prefix, which keeps a call answer from passing for a page event with the
// same JSON.
std::string route_of(std::string_view frame) {
  auto read = read_signaling_message(frame, frame.size());
  if (auto* why = std::get_if<DropReason>(&read)) return "dropped: " + std::string(drop_reason_text(*why));
  Route r = route_signaling_message(std::get<IncomingMessage>(read));
  if (auto* e = std::get_if<EmitRoute>(&r)) return std::string(e->event) + " " + e->payload.dump();
  // The sdp is printed apart from the answer because the two can differ: the bare text answer
  // "v=0" shows an empty sdp followed by the untouched value.
  if (auto* a = std::get_if<AnswerRoute>(&r)) return "call answer sdp=" + a->sdp + " " + a->answer.dump();
  if (auto* c = std::get_if<CandidateRoute>(&r)) {
    std::string s = "call candidate line=" + c->init.candidate;
    // A dash marks an unset mid or index, so an absent index cannot be mistaken for index 0.
    s += " mid=" + c->init.sdp_mid.value_or("-");
    s += " index=" + (c->init.sdp_mline_index ? std::to_string(*c->init.sdp_mline_index) : std::string("-"));
    return s + " " + c->candidate.dump();
  }
  if (auto* f = std::get_if<FileAcceptRoute>(&r)) return "file accept " + f->offer_id + " " + f->answer.dump();
  // std::get throws if the route holds another alternative, so a kind added to Route without a
  // branch above fails the test instead of printing something misleading.
  return std::get<IgnoreRoute>(r).unknown ? "unknown" : "ignored";
}

// Pins the exact output for each type, including the defaults for absent or wrongly typed members.
// For example, a file offer with size -4 and the number 7 as offer id must give size 0 and an
// empty id, and a null "fromId" must give an empty sender even though "fromUserId" is "7". A
// changed default or an extra payload member therefore shows up as a mismatch here.
TEST(SignalingMessages, EachTypeGoesWhereItBelongs) {
  const std::pair<const char*, const char*> cases[] = {
      // Dropped frames.
      {"{nope", "dropped: not JSON"},
      {"[1]", "dropped: not a JSON object"},
      {"5", "dropped: not a JSON object"},
      {R"({"type":5})", "dropped: no text \"type\""},
      {R"({"fromId":"u1"})", "dropped: no text \"type\""},
      {R"({"type":"x"} {})", "dropped: not JSON"},
      {R"({"type":"Call-Invite"})", "unknown"},
      {R"({"type":" call-invite"})", "unknown"},
      {R"({"type":"signaling-registered","userId":"1"})", "ignored"},
      {R"({"type":"p2p-registered"})", "ignored"},
      // Calls.
      {R"({"type":"call-invite","fromId":"u7","video":true,"roomId":"r1","livekitDm":true})",
       R"(dm-call-invite {"fromId":"u7","livekitDm":true,"roomId":"r1","video":true})"},
      {R"({"type":"call-invite","fromId":"u7","roomId":"","livekitDm":false,"video":"yes"})",
       R"(dm-call-invite {"fromId":"u7","video":false})"},
      {R"({"type":"call-accept","fromUserId":42})", R"(dm-call-accept {"fromId":"42","video":false})"},
      {R"({"type":"call-reject","fromId":null,"fromUserId":"7"})", R"(dm-call-reject {"fromId":""})"},
      {R"({"type":"call-reject","fromId":"a","fromUserId":"b"})", R"(dm-call-reject {"fromId":"a"})"},
      {R"({"type":"webrtc-offer","fromId":"u1"})", R"(dm-webrtc-offer {"fromId":"u1","offer":null})"},
      {R"({"type":"p2p-offer","fromId":"u1","offer":{"type":"offer","sdp":"v=0"}})",
       R"(dm-webrtc-offer {"fromId":"u1","offer":{"sdp":"v=0","type":"offer"}})"},
      {R"({"type":"webrtc-answer","answer":{"type":"answer","sdp":"v=0"}})", R"(call answer sdp=v=0 {"sdp":"v=0","type":"answer"})"},
      {R"({"type":"webrtc-answer","answer":"v=0"})", R"(call answer sdp= "v=0")"},
      {R"({"type":"p2p-answer","answer":{"sdp":""}})", R"(call answer sdp= {"sdp":""})"},
      {R"({"type":"webrtc-ice-candidate","candidate":"candidate:1"})", R"(call candidate line=candidate:1 mid=- index=- "candidate:1")"},
      {R"({"type":"p2p-ice-candidate","candidate":{"candidate":"c","sdp_mid":"0","sdp_mline_index":3}})",
       R"(call candidate line=c mid=0 index=3 {"candidate":"c","sdp_mid":"0","sdp_mline_index":3})"},
      {R"({"type":"webrtc-ice-candidate","candidate":{"candidate":"c","sdpMid":"","sdp_mid":"1","sdpMLineIndex":70000}})",
       R"(call candidate line=c mid=- index=- {"candidate":"c","sdpMLineIndex":70000,"sdpMid":"","sdp_mid":"1"})"},
      {R"({"type":"webrtc-ice-candidate"})", "call candidate line= mid=- index=- null"},
      {R"({"type":"dm-video-offer","fromId":"u1","offer":1})", R"(dm-video-webrtc-offer {"fromId":"u1","offer":1})"},
      {R"({"type":"dm-video-answer","fromId":"u1","answer":{}})", R"(dm-video-webrtc-answer {"answer":{},"fromId":"u1"})"},
      {R"({"type":"dm-video-ice-candidate","fromId":"u1","candidate":{"candidate":""}})",
       R"(dm-video-webrtc-ice-candidate {"candidate":{"candidate":""},"fromId":"u1"})"},
      // File transfer.
      {R"({"type":"file-offer","fromId":"u1","fileName":"a.bin","fileSize":-4,"offerId":7})",
       R"(p2p-file-offer {"fileName":"a.bin","fileSize":0,"fromId":"u1","offer":null,"offerId":""})"},
      {R"({"type":"file-offer","fileSize":18446744073709551615,"offerId":"f"})",
       R"(p2p-file-offer {"fileName":"","fileSize":18446744073709551615,"fromId":"","offer":null,"offerId":"f"})"},
      {R"({"type":"file-accept","offerId":"f1","answer":{"sdp":"v=0"}})", R"(file accept f1 {"sdp":"v=0"})"},
      {R"({"type":"file-reject","offerId":"f1","fromId":"u"})", R"(p2p-file-reject {"offerId":"f1"})"},
      {R"({"type":"file-received","offerId":5})", R"(p2p-file-received {"offerId":""})"},
      // Voice rooms and presence.
      {R"({"type":"voice-room-updated","roomId":"r","members":["1"],"hostId":"1"})",
       R"(voice-room-updated {"hostId":"1","invitees":[],"members":["1"],"roomId":"r"})"},
      {R"({"type":"voice-room-expired","roomId":"r"})", R"(voice-room-expired {"roomId":"r"})"},
      {R"({"type":"voice-room-request-sent","roomId":"r"})", R"(voice-room-request-sent {"roomId":"r"})"},
      {R"({"type":"voice-room-peer-wants-join","roomId":"r","fromUserId":"9"})", R"(voice-room-peer-wants-join {"fromId":"","roomId":"r"})"},
      {R"({"type":"voice-room-error","roomId":"r","error":"e"})", R"(voice-room-error {"error":"e","roomId":"r"})"},
      {R"({"type":"voice-room-found","hostId":"1"})", R"(voice-room-found {"hostId":"1","members":[],"roomId":null})"},
      {R"({"type":"server-voice-presence","serverId":"s","fromId":"x","extra":[1]})",
       R"(server-voice-presence {"extra":[1],"fromId":"x","serverId":"s","type":"server-voice-presence"})"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed frame tells which row failed.
  for (const auto& [frame, want] : cases) EXPECT_EQ(route_of(frame), want) << frame;
}

TEST(SignalingMessages, FramesOverOneMebibyteAreNotParsed) {
  // Valid JSON with a known type, so size is the only ground for dropping it: the padding alone
  // fills the limit, and the 29 bytes before it and 2 after it push the frame over.
  std::string big = R"({"type":"call-reject","pad":")" + std::string(kMaxIncomingFrameBytes, 'x') + "\"}";
  EXPECT_EQ(route_of(big), "dropped: longer than 1 MiB");
  // A frame the websocket client did not keep: only its size is known.
  auto r = read_signaling_message("", kMaxIncomingFrameBytes + 1);
  // Stops the test here on a wrong alternative, since the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<DropReason>(r));
  EXPECT_EQ(std::get<DropReason>(r), DropReason::TooLarge);
  std::string edge = R"({"type":"call-reject","pad":")";
  // The 2 subtracted bytes are the closing quote and brace. With a 29-byte opening, the padding is
  // 1048576 - 29 - 2 = 1048545 characters, which puts the frame exactly on the limit.
  edge += std::string(kMaxIncomingFrameBytes - edge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(edge.size(), kMaxIncomingFrameBytes);
  // The limit is inclusive, so this frame is parsed and routed; having no sender member, it gives
  // an empty "fromId".
  EXPECT_EQ(route_of(edge), R"(dm-call-reject {"fromId":""})");
}

TEST(SignalingOutbox, AFullOutboxDropsAndCountsAndTheEndIsSeenAfterTheQueue) {
  boost::asio::io_context io;
  // The io_context is never run in this test: pushing, popping and the state queries are called
  // directly and give their results at once. It is declared before the wake and the outbox, so it
  // is destroyed after them.
  auto wake = std::make_shared<Wake>(io.get_executor());
  Outbox ob = make_outbox(wake, 3);
  // The drop counter covers the whole process and is never assumed to start at zero, so the test
  // compares the difference.
  uint64_t before = outbox_dropped_total();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ob.sender->push(i), SendOutcome::Queued);
  EXPECT_EQ(ob.sender->push(3), SendOutcome::Full);
  EXPECT_EQ(ob.sender->push(4), SendOutcome::Full);
  EXPECT_EQ(outbox_dropped_total() - before, 2u);
  // Taking out 0 frees one of the three places, which is why the next push is queued again.
  EXPECT_EQ(*ob.receiver.try_pop(), 0);
  EXPECT_EQ(ob.sender->push(5), SendOutcome::Queued);
  // The last sender goes: what was queued still comes out first, then the end.
  ob.sender.reset();
  // With the sender gone and 1, 2 and 5 still queued, the outbox is ready but not finished. A
  // consumer that stopped as soon as the sender went would lose those three values.
  EXPECT_TRUE(ob.receiver.ready());
  EXPECT_FALSE(ob.receiver.finished());
  std::vector<int> rest;
  while (auto v = ob.receiver.try_pop()) rest.push_back(v->get<int>());
  // The values 3 and 4 were refused while the queue was full and do not turn up later; the rest
  // keep the order in which they were pushed.
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 5}));
  EXPECT_TRUE(ob.receiver.finished());
}

TEST(SignalingOutbox, PushesAfterTheReceiverIsGoneAnswerClosed) {
  boost::asio::io_context io;
  auto wake = std::make_shared<Wake>(io.get_executor());
  // Held by pointer so that the receiver, a member of the struct, can be destroyed in the middle
  // of the test.
  auto ob = std::make_unique<Outbox>(make_outbox(wake, 8));
  // This second reference keeps the sender alive through the reset below; without it the sender
  // would go together with the receiver.
  auto sender = ob->sender;
  EXPECT_EQ(sender->push(1), SendOutcome::Queued);
  ob.reset();  // the receiver (and the queued value) go
  // Only one value was ever pushed into a capacity of 8, so a full queue cannot be the cause of
  // the refusal.
  EXPECT_EQ(sender->push(2), SendOutcome::Closed);
}

}  // namespace
}  // namespace quillamar::p2p
