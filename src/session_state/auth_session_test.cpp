/*
 * Runs the session commands through invoke and compares the command's answer, the session held in
 * memory and the file on disk. The slot belongs to the process, so the fixture empties it around
 * each test; that reset leaves the file alone, so a reset followed by a restore plays a restart.
 * The cases cover the round trip, refused input, hand-written files, a missing data folder and
 * racing threads.
 */
#include "session_state/auth_session.hpp"

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "base/fs_atomic.hpp"
#include "lib/testing/invoke.hpp"
#include "base/testing/temp_home.hpp"

namespace quillamar {
namespace {

using testing::invoke;

// Keeps only the permission bits of st_mode. The struct starts zeroed, so a failed stat gives 0,
// which matches neither 0600 nor 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AuthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_auth_session_for_testing(); }
  void TearDown() override { reset_auth_session_for_testing(); }
  static Json set_args(std::string token, std::string user_json, std::string url) {
    return Json{{"token", token}, {"userJson", user_json}, {"authUrl", url}};
  }
  // Bypasses the command, so the folder has to be created here. Opening the stream truncates, so
  // each case replaces the one before.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(home.app_local());
    std::ofstream(home.app_local() / "auth_session.json", std::ios::binary) << text;
  }
  testing::TempHome home;
};

TEST_F(AuthSessionTest, SetWritesAProtectedPrivateFileAndGetAnswersIt) {
  // The spaces around and inside the token must survive, while all three slashes at the end of the
  // URL are trimmed.
  ASSERT_EQ(invoke("auth_session_set", set_args(" tok en ", R"({"b":1,"a":{"d":1,"c":2}})", "https://a.example///"))
                .result,
            Json(nullptr));
  EXPECT_EQ(invoke("auth_session_get").result,
            Json::parse(R"({"authUrl":"https://a.example","token":" tok en ","user":{"a":{"c":2,"d":1},"b":1}})"));

  auto path = *auth_session_path();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  std::string text = *read_file(path);
  EXPECT_EQ(text.find("tok en"), std::string::npos) << "the token is not stored in clear";
  EXPECT_NE(text.back(), '\n');
  // Members in the order token, user, auth_url; the user's keys sorted; two-space indentation.
  auto token_at = text.find("\"token\""), user_at = text.find("\"user\""), url_at = text.find("\"auth_url\"");
  EXPECT_LT(token_at, user_at);
  EXPECT_LT(user_at, url_at);
  EXPECT_LT(text.find("\"c\""), text.find("\"d\""));
  // One brace, one line break, two spaces and the eight characters of the quoted key with its
  // colon make 12.
  EXPECT_EQ(text.substr(0, 12), "{\n  \"token\":");
  auto stored = Json::parse(text)["token"].get<std::string>();
  EXPECT_TRUE(base64_decode(stored).has_value()) << "the protected token is Base64 text";

  // A restart reads it back.
  reset_auth_session_for_testing();
  // The reset emptied only the slot, so whatever comes back here was read from the file and
  // unprotected.
  restore_auth_session();
  EXPECT_EQ(auth_session_snapshot(), (AuthSession{" tok en ", "https://a.example", Json::parse(R"({"a":{"c":2,"d":1},"b":1})")}));

  EXPECT_EQ(invoke("auth_session_clear").result, Json(nullptr));
  EXPECT_EQ(invoke("auth_session_clear").result, Json(nullptr));
  EXPECT_EQ(invoke("auth_session_get").result, Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AuthSessionTest, BadUserJsonKeepsTheEarlierSession) {
  ASSERT_EQ(invoke("auth_session_set", set_args("first", "null", "https://a")).result, Json(nullptr));
  EXPECT_EQ((*invoke("auth_session_get").result)["user"], Json(nullptr));
  const std::string before = *read_file(*auth_session_path());
  for (const char* bad : {"", "{} x", "{\"a\":", "[1,]"}) {
    // The command parses userJson before it takes the writer lock or touches the file, so a
    // refusal leaves slot and file as the first set made them.
    auto r = invoke("auth_session_set", set_args("second", bad, "https://b")).result;
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    EXPECT_EQ(auth_session_snapshot()->token, "first") << bad;
    EXPECT_EQ(*read_file(*auth_session_path()), before) << bad;
  }
  auto missing = invoke("auth_session_set", Json{{"token", "x"}, {"authUrl", "u"}}).result;
  EXPECT_EQ(missing, fail("invalid args `userJson` for command `auth_session_set`: command auth_session_set missing "
                          "required key userJson"));
}

TEST_F(AuthSessionTest, RestoreAcceptsOnlyAValidRecord) {
  auto protected_text = *stored_session_text({"secret", "https://a", Json{{"n", 1}}});
  // The user value sits inside the record's own object, which takes one level: 126 + 1 = 127 just
  // meets the limit, 128 + 1 = 129 exceeds it.
  std::string deep_ok(126, '['), deep_bad(128, '[');
  deep_ok += std::string(126, ']');
  deep_bad += std::string(128, ']');
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> token;  // nullopt: not restored
  } cases[] = {
      {"written by us", protected_text, "secret"},
      {"unprotected token", R"({"token":"plain","user":{},"auth_url":"u"})", "plain"},
      {"Base64 that is not ours", R"({"token":"aGVsbG8=","user":{},"auth_url":"u"})", "aGVsbG8="},
      {"keys in another order, extra key", R"( {"auth_url":"u","extra":[1],"user":null,"token":"t"} )", "t"},
      {"user null", R"({"token":"t","user":null,"auth_url":"u"})", "t"},
      {"user nested 126 levels", R"({"token":"t","user":)" + deep_ok + R"(,"auth_url":"u"})", "t"},
      {"user nested 128 levels", R"({"token":"t","user":)" + deep_bad + R"(,"auth_url":"u"})", std::nullopt},
      {"user missing", R"({"token":"t","auth_url":"u"})", std::nullopt},
      {"user twice", R"({"token":"t","user":1,"user":2,"auth_url":"u"})", std::nullopt},
      {"token not a string", R"({"token":5,"user":1,"auth_url":"u"})", std::nullopt},
      {"auth_url null", R"({"token":"t","user":1,"auth_url":null})", std::nullopt},
      {"trailing text", R"({"token":"t","user":1,"auth_url":"u"} x)", std::nullopt},
      {"white space only", "  \n ", std::nullopt},
      {"truncated", R"({"token":"t","user":)", std::nullopt},
      {"not UTF-8", "{\"token\":\"t\",\"user\":\"\xc3\",\"auth_url\":\"u\"}", std::nullopt},
      {"an array", R"(["t",1,"u"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // A refused file leaves the slot untouched, so without this reset the token of an earlier
    // accepted case would still be there and a nullopt case would fail.
    reset_auth_session_for_testing();
    write_file(c.text);
    restore_auth_session();
    auto s = auth_session_snapshot();
    EXPECT_EQ(s ? std::optional(s->token) : std::nullopt, c.token) << c.label;
    EXPECT_TRUE(std::filesystem::exists(home.app_local() / "auth_session.json")) << c.label << ": file left in place";
  }
}

TEST_F(AuthSessionTest, WithoutADataFolderNothingIsStored) {
  ASSERT_EQ(invoke("auth_session_set", set_args("kept", "{}", "https://a")).result, Json(nullptr));
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With neither variable set there is no path; writing comes before the slot is replaced, so the
  // error returns with the old session still held.
  EXPECT_EQ(invoke("auth_session_set", set_args("new", "{}", "https://a")).result, fail("Nėra data katalogo"));
  EXPECT_EQ(auth_session_snapshot()->token, "kept");
}

TEST_F(AuthSessionTest, RacingSetsAndClearsLeaveFileAndSlotInAgreement) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([i, round] {
        // In each round two threads set and two clear: in round 0 threads 0 and 2 set t0 and t2,
        // in round 1 threads 1 and 3 set.
        if ((i + round) % 2 == 0) invoke("auth_session_set", set_args("t" + std::to_string(i), "{}", "https://a"));
        else invoke("auth_session_clear");
      });
    // Slot and file are read in two separate steps below, so they can only be compared once no
    // thread is changing them.
    for (auto& t : threads) t.join();
    auto slot = auth_session_snapshot();
    auto path = *auth_session_path();
    if (!slot) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "round " << round << ": a token left on disk after sign-out";
    } else {
      auto text = read_file(path);
      ASSERT_TRUE(text) << "round " << round;
      // The token tells which set came last: t0 in the file beside t2 in the slot would mean two
      // sets had interleaved.
      EXPECT_EQ(parse_stored_session(*text)->token, slot->token) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quillamar
