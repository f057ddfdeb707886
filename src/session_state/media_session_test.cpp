/*
 * Sets LiveKit records and native hooks, then reads the result back through
 * get_media_session_state. Each half of the answer is chosen separately: a held record wins,
 * otherwise the installed hooks answer, and without hooks a fixed inactive state does. Records and
 * hooks are process-wide, so the fixture clears them around each test. The cases also pin how
 * incoming records are trimmed, normalised, refused or emptied, and the key order of the answer.
 */
#include "session_state/media_session.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "lib/testing/invoke.hpp"
#include "livekit_dm_call/livekit_dm_call.hpp"
#include "livekit_voice/livekit_voice.hpp"
#include "session_state/native_media.hpp"

namespace quillamar {
namespace {

using testing::invoke;

class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    reset_livekit_dm_call_for_testing();
    reset_livekit_voice_for_testing();
    native_media::reset_hooks_for_testing();
  }
  // The nickname carries spaces so that trimming shows. connected_at is a Json, which lets a test
  // pass a negative number, a fraction or null.
  static Json dm(bool active, std::string peer, std::string phase, Json connected_at = 0) {
    return Json{{"active", active}, {"peerId", peer},   {"nickname", " Nick "},
                {"isCaller", true}, {"phase", phase},   {"connectedAtMs", connected_at}};
  }
  static Json voice(bool active, std::string room, std::string user, std::string nick = "n") {
    return Json{{"active", active}, {"roomId", room}, {"userId", user}, {"nickname", nick}};
  }
  // Converting to Json sorts the keys, so a comparison through this helper says nothing about
  // their order.
  static Json state() { return *invoke("get_media_session_state").result; }
};

TEST_F(MediaSessionTest, NothingActive) {
  // The call half has no nickname key, because the ordering step copies only keys that are
  // present.
  EXPECT_EQ(state(), Json::parse(R"({"call":{"active":false,"peerId":null,"phase":null,"connectedAtMs":null,
      "isCaller":null},"voice":{"active":false,"roomId":null,"userId":null,"nickname":null}})"));
}

TEST_F(MediaSessionTest, LivekitDmCallRecordIsTrimmedAndNormalised) {
  // The default connected_at of 0 comes back as null, while the positive time set further down is
  // kept.
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, "  p1 ", " CONNECTED ")).result, Json(nullptr));
  EXPECT_EQ(state()["call"], Json::parse(R"({"active":true,"peerId":"p1","nickname":"Nick","phase":"connected",
      "connectedAtMs":null,"isCaller":true,"livekitDm":true})"));
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, "p1", "calling", 1700000000000)).result, Json(nullptr));
  EXPECT_EQ(state()["call"]["connectedAtMs"], Json(1700000000000));

  // A rejected call keeps the previous record.
  for (Json bad : {Json(-5), Json(1.5), Json(nullptr)}) {
    auto r = invoke("livekit_dm_call_session_set", dm(true, "p2", "calling", bad)).result;
    EXPECT_FALSE(r.has_value()) << bad;
    // The refused calls name p2, so p1 here shows that the held record was not touched.
    EXPECT_EQ(state()["call"]["peerId"], "p1") << bad;
  }
  // Spaces-only peer or active false empties the slot.
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, " \u00a0 ", "calling")).result, Json(nullptr));
  // A no-break space counts as white space, so the peer is empty after trimming; the set succeeds
  // but leaves no record, and with no hooks the answer is the inactive state.
  EXPECT_EQ(state()["call"]["active"], false);
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, "p1", "calling")).result, Json(nullptr));
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(false, "p1", "calling")).result, Json(nullptr));
  EXPECT_EQ(state()["call"]["active"], false);
}

TEST_F(MediaSessionTest, AnswerKeepsTheDocumentedKeyOrder) {
  // Compares the dumped text, since sorted keys would put connectedAtMs ahead of peerId.
  EXPECT_EQ(invoke("get_media_session_state").result->dump(),
            R"({"call":{"active":false,"peerId":null,"phase":null,"connectedAtMs":null,"isCaller":null},)"
            R"("voice":{"active":false,"roomId":null,"userId":null,"nickname":null}})");
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, "p1", "calling", 7)).result, Json(nullptr));
  ASSERT_EQ(invoke("livekit_voice_session_set", voice(true, "r1", "u1", "n")).result, Json(nullptr));
  EXPECT_EQ(invoke("get_media_session_state").result->dump(),
            R"({"call":{"active":true,"peerId":"p1","nickname":"Nick","phase":"calling","connectedAtMs":7,)"
            R"("isCaller":true,"livekitDm":true},"voice":{"active":true,"roomId":"r1","userId":"u1",)"
            R"("nickname":"n","livekit":true}})");
}

TEST_F(MediaSessionTest, PhaseNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"calling", "calling"},  {" Connecting\t", "connecting"}, {"CONNECTED", "connected"},
      {"ringing", "connecting"}, {"", "connecting"},             {"\u3000calling\u2003", "calling"},
      {"connected!", "connecting"},
  };
  // Trimming includes Unicode spaces and letter case is ignored; anything but an exact known
  // phase, such as "connected!" or empty text, becomes connecting.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_dm_call_phase(in), want) << in;
}

TEST_F(MediaSessionTest, LivekitVoiceRecordNeedsRoomAndUser) {
  ASSERT_EQ(invoke("livekit_voice_session_set", voice(true, " r1 ", " u1 ", "")).result, Json(nullptr));
  EXPECT_EQ(state()["voice"], Json::parse(R"({"active":true,"roomId":"r1","userId":"u1","nickname":"",
      "livekit":true})")) << "an empty nickname alone is fine";
  // An empty user drops the record set just before, even though the room is the same.
  ASSERT_EQ(invoke("livekit_voice_session_set", voice(true, "r1", "")).result, Json(nullptr));
  EXPECT_EQ(state()["voice"]["active"], false);
}

boost::asio::awaitable<Json> native_call() {
  co_return Json{{"active", true}, {"peerId", "native"}, {"phase", "connected"}, {"connectedAtMs", 5}, {"isCaller", false}};
}
// Needed only because install_call_hooks throws when present or toggle_mute is null; reading the
// state calls neither.
boost::asio::awaitable<bool> present() { co_return true; }
boost::asio::awaitable<std::optional<bool>> toggle() { co_return true; }
boost::asio::awaitable<Json> native_voice() {
  co_return Json{{"active", true}, {"roomId", "nr"}, {"userId", "nu"}, {"nickname", "nn"}};
}

TEST_F(MediaSessionTest, LivekitRecordReplacesTheNativeState) {
  native_media::install_call_hooks({&native_call, &present, &toggle});
  native_media::install_voice_hooks({&native_voice});
  EXPECT_EQ(state()["call"]["peerId"], "native");
  EXPECT_EQ(state()["voice"]["roomId"], "nr");
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(true, "lk", "calling")).result, Json(nullptr));
  ASSERT_EQ(invoke("livekit_voice_session_set", voice(true, "lr", "lu")).result, Json(nullptr));
  EXPECT_EQ(state()["call"]["peerId"], "lk");
  EXPECT_EQ(state()["voice"]["roomId"], "lr");
  // Going inactive empties the record; the next read finds none and asks the native hook again.
  ASSERT_EQ(invoke("livekit_dm_call_session_set", dm(false, "", "")).result, Json(nullptr));
  EXPECT_EQ(state()["call"]["peerId"], "native") << "the native call shows again once the record is emptied";
}

}  // namespace
}  // namespace quillamar
