/*
 * Tests the path of a command from its JSON arguments to its single answer. The argument readers
 * are called directly on hand-made payloads, the table is walked row by row, and dispatch is
 * exercised by name through invoke or dispatch_command, with run_command called directly for
 * handlers that are not in the table. The last tests run real commands and look at the
 * process-wide state behind them, the mute flag and the audio counters. Since that state outlives
 * a test, each of these sets it to a known value first. Error texts are compared in full, so
 * rewording a message in the readers or in run_command breaks cases here.
 */
#include "lib/command_table.hpp"

#include <set>

#include <gtest/gtest.h>

#include "audio_diagnostic/counters.hpp"
#include "lib/global_mute.hpp"
#include "base/runtime.hpp"
#include "lib/testing/invoke.hpp"

namespace quillamar {
namespace {

using testing::invoke;

// One reader call on a payload, the value rendered as JSON or the error text.
using Reader = std::function<Result<Json>(const Invocation&)>;
// Wraps readers of different result types into one signature so that they fit one case table.
// Every reader is asked for the key "k", which is why the payloads below use that key.
template <class F>
Reader reader(F f) {
  return [f](const Invocation& inv) -> Result<Json> {
    auto r = f(inv, "k");
    if (!r) return fail(r.error());
    // An optional reader has two layers, the Result and the optional inside it. An empty optional
    // becomes the text "<absent>", so a case can tell a missing value from a JSON null, which the
    // plain value reader returns as null.
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return Json("<absent>");
      return Json(**r);
    } else {
      return Json(*r);
    }
  };
}

// One row of the reader table; want holds either the rendered value or the exact error text, so a
// single comparison covers both outcomes.
struct ReaderCase {
  const char* label;
  Reader read;
  const char* payload;  // JSON text of the payload; "BYTES" for a raw byte payload
  Result<Json> want;
};

const std::string kMissing = "invalid args `k` for command `cmd_x`: command cmd_x missing required key k";
const std::string kBytes =
    "invalid args `k` for command `cmd_x`: command cmd_x expected a value for key k but the IPC call used a bytes payload";
std::string mismatch(const std::string& detail) { return "invalid args `k` for command `cmd_x`: invalid type: " + detail; }

TEST(ArgumentReaders, AcceptAndRejectByType) {
  auto text = reader(args::text);
  auto boolean = reader(args::boolean);
  auto u64 = reader(args::u64);
  auto opt_text = reader(args::opt_text);
  auto opt_bool = reader(args::opt_boolean);
  auto opt_u16 = reader(args::opt_u16);
  auto value = reader(args::value);
  auto texts = reader(args::texts);
  // Rows cover a good value, a missing key, null, a wrong type and the edges of each range. Null
  // counts as absent for the optional readers but is a type error for text, u64 and texts. The u64
  // limit is tested from both sides: 18446744073709551615 is accepted, while one more no longer
  // fits an integer and is parsed as a floating-point number, hence 1.8446744073709552e+19 in the
  // message.
  const ReaderCase cases[] = {
      {"text", text, R"({"k":"a b"})", Json("a b")},
      {"text missing", text, R"({"other":"x"})", fail(kMissing)},
      {"text null", text, R"({"k":null})", fail(mismatch("expected a string, found null"))},
      {"text number", text, R"({"k":5})", fail(mismatch("expected a string, found the number 5"))},
      {"text bytes", text, "BYTES", fail(kBytes)},
      {"text payload not an object", text, R"([1,2])", fail(kMissing)},
      {"bool", boolean, R"({"k":false})", Json(false)},
      {"bool as text", boolean, R"({"k":"true"})", fail(mismatch("expected a boolean, found a string"))},
      {"bool missing", boolean, R"({})", fail(kMissing)},
      {"u64 zero", u64, R"({"k":0})", Json(0)},
      {"u64 max", u64, R"({"k":18446744073709551615})", Json(18446744073709551615ull)},
      {"u64 negative", u64, R"({"k":-5})",
       fail(mismatch("expected a non-negative integer that fits in 64 bits, found the number -5"))},
      {"u64 fractional", u64, R"({"k":1.5})",
       fail(mismatch("expected a non-negative integer that fits in 64 bits, found the number 1.5"))},
      {"u64 too large", u64, R"({"k":18446744073709551616})",
       fail(mismatch("expected a non-negative integer that fits in 64 bits, found the number 1.8446744073709552e+19"))},
      {"u64 null", u64, R"({"k":null})",
       fail(mismatch("expected a non-negative integer that fits in 64 bits, found null"))},
      {"opt text", opt_text, R"({"k":"x"})", Json("x")},
      {"opt text missing", opt_text, R"({})", Json("<absent>")},
      {"opt text null", opt_text, R"({"k":null})", Json("<absent>")},
      {"opt text wrong", opt_text, R"({"k":true})", fail(mismatch("expected a string, found the boolean true"))},
      {"opt text bytes", opt_text, "BYTES", fail(kBytes)},
      {"opt bool", opt_bool, R"({"k":true})", Json(true)},
      {"opt bool null", opt_bool, R"({"k":null})", Json("<absent>")},
      {"opt bool wrong", opt_bool, R"({"k":1})", fail(mismatch("expected a boolean, found the number 1"))},
      {"opt u16 max", opt_u16, R"({"k":65535})", Json(65535)},
      {"opt u16 null", opt_u16, R"({"k":null})", Json("<absent>")},
      {"opt u16 70000", opt_u16, R"({"k":70000})",
       fail(mismatch("expected an integer from 0 to 65535, found the number 70000"))},
      {"opt u16 negative", opt_u16, R"({"k":-1})",
       fail(mismatch("expected an integer from 0 to 65535, found the number -1"))},
      {"value object", value, R"({"k":{"a":[1]}})", Json::parse(R"({"a":[1]})")},
      {"value null is the null value", value, R"({"k":null})", Json(nullptr)},
      {"value missing", value, R"({})", fail(kMissing)},
      {"texts", texts, R"({"k":["a","b"]})", Json::parse(R"(["a","b"])")},
      {"texts empty", texts, R"({"k":[]})", Json::array()},
      {"texts bad element", texts, R"({"k":["a",2]})",
       fail(mismatch("expected a string at element 1, found the number 2"))},
      {"texts not a list", texts, R"({"k":"a"})", fail(mismatch("expected a list of strings, found a string"))},
      {"texts null", texts, R"({"k":null})", fail(mismatch("expected a list of strings, found null"))},
  };
  for (const auto& c : cases) {
    // A null payload pointer stands for a raw byte payload. It differs from a payload that is
    // valid JSON but not an object, such as [1,2], which is reported as a missing key.
    Invocation inv{"cmd_x", std::string_view(c.payload) == "BYTES" ? nullptr
                                                                     : std::make_shared<const Json>(Json::parse(c.payload)),
                   nullptr};
    EXPECT_EQ(c.read(inv), c.want) << c.label;
  }
}

TEST(CommandTable, EveryRowHasOneHandlerAndIsFoundByItsExactName) {
  auto table = command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  size_t prev_len = 0;
  for (const auto& e : table) {
    // The two null tests must differ, so a row with both handlers fails just like a row with none.
    EXPECT_NE(e.sync == nullptr, e.async == nullptr) << e.name;
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // The lookup reads one contiguous range of rows per name length, which works only while the
    // lengths never decrease.
    EXPECT_GE(e.name.size(), prev_len) << "rows are ordered by length";
    prev_len = e.name.size();
    // Compares addresses, not names: the lookup must return this very row of the same table.
    EXPECT_EQ(find_command(e.name), &e);
    for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9')) << e.name;
  }
}

// Covers wrong case, stray spaces, a name one letter short and the empty name, whose length range
// is empty because no row may have an empty name. The last name has 69 characters, above the limit
// of 63, so the lookup must return before it uses the length as an index.
TEST(Dispatch, UnknownNamesAreNotHandledAndNotAnswered) {
  for (const char* name : {"VOICE_GET_MUTE", "Voice_get_mute", " voice_get_mute", "voice_get_mute ", "voice_get_mut",
                           "", "x", "no_such_command_with_a_rather_long_name_of_more_than_sixty_four_chars"}) {
    auto a = invoke(name);
    EXPECT_FALSE(a.handled) << "'" << name << "'";
    EXPECT_EQ(a.answers, 0) << name;
  }
}

TEST(Dispatch, SyncCommandIsAnsweredOnceBeforeDispatchReturns) {
  int answers = 0;
  CommandResult got;
  Invocation inv{"get_app_platform", std::make_shared<const Json>(Json::object()), nullptr};
  // The callback captures locals by reference and nothing waits for it, so the count of 1 below
  // holds only if the answer arrived inside the call.
  ASSERT_TRUE(dispatch_command(std::move(inv), [&](CommandResult r) {
    ++answers;
    got = std::move(r);
  }));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(got, Json("linux"));
}

TEST(Dispatch, AsyncArgumentErrorIsAnsweredFromTheTask) {
  // The payload leaves out userId. The call still counts as handled, because dispatch reports
  // whether the name was found and not whether the arguments were good.
  auto a = invoke("livekit_voice_session_set", Json{{"active", true}, {"roomId", "r"}});
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.answers, 1);
  EXPECT_EQ(a.result, fail("invalid args `userId` for command `livekit_voice_session_set`: command "
                           "livekit_voice_session_set missing required key userId"));
}

// Handlers that break the rules still yield one answer, never an exception across the bridge.
CommandResult throwing_sync(const Invocation&) { throw std::runtime_error("boom"); }
boost::asio::awaitable<CommandResult> throwing_async(Invocation) {
  // The unreachable co_return below makes this function a coroutine, so the exception is raised
  // when the task runs and not when the handler is called.
  throw std::runtime_error("boom");
  co_return Json(nullptr);
}

TEST(Dispatch, ThrowingHandlerIsAnsweredWithAnError) {
  for (CommandEntry e : {CommandEntry{"t_sync", throwing_sync, nullptr}, CommandEntry{"t_async", nullptr, throwing_async}}) {
    // get() blocks until the answer arrives, so the same code serves the synchronous and the
    // asynchronous handler.
    std::promise<CommandResult> p;
    auto f = p.get_future();
    run_command(e, Invocation{std::string(e.name), std::make_shared<const Json>(), nullptr},
                [&](CommandResult r) { p.set_value(std::move(r)); });
    auto r = f.get();
    ASSERT_FALSE(r.has_value()) << e.name;
    // The answer names the command but does not carry the exception's own text, "boom".
    EXPECT_EQ(r.error(), "internal error in command " + std::string(e.name));
  }
}

// The steps build on each other: the flag starts false, is toggled twice, then set to true, and
// the later reads expect that true.
TEST(BridgeCommands, MuteFlagCommands) {
  GLOBAL_MUTE()->store(false);
  EXPECT_EQ(invoke("voice_toggle_mute").result, Json(true));
  EXPECT_EQ(invoke("voice_toggle_mute").result, Json(false));
  EXPECT_EQ(invoke("voice_get_mute").result, Json(false));
  EXPECT_EQ(invoke("voice_set_mute", Json{{"muted", true}}).result, Json(true));
  EXPECT_TRUE(GLOBAL_MUTE()->load());
  // The text "false" must be refused, not converted to a boolean.
  auto bad = invoke("voice_set_mute", Json{{"muted", "false"}});
  EXPECT_EQ(bad.result, fail("invalid args `muted` for command `voice_set_mute`: invalid type: expected a boolean, "
                             "found a string"));
  EXPECT_TRUE(GLOBAL_MUTE()->load()) << "a rejected call leaves the flag";
  // Extra keys and a bytes payload change nothing for a command without arguments.
  EXPECT_EQ(invoke("voice_get_mute", Json{{"extra", 1}}).result, Json(true));
  EXPECT_EQ(invoke("voice_get_mute", std::nullopt).result, Json(true));
  EXPECT_EQ(invoke("get_app_platform", std::nullopt).result, Json("linux"));
}

TEST(BridgeCommands, ResetCountersZeroesAllTen) {
  auto& c = audio_diagnostic::call_audio_counters();
  // Each counter starts at a non-zero value, so one that the reset forgets shows up as 5. A new
  // counter has to be added both here and in the list below.
  c.encodeFrames = 5, c.decodeFrames = 5, c.decodeErrors = 5, c.playbackStallEvents = 5, c.encodePeakMaxScaled = 5;
  c.decodePeakMaxScaled = 5, c.queueLenMaxMonoSamples = 5, c.backpressureWaitMsTotal = 5, c.backpressureFrames = 5;
  c.relayExpandEvents = 5;
  EXPECT_EQ(invoke("call_audio_diagnostic_reset_counters").result, Json(nullptr));
  for (uint64_t v : {c.encodeFrames.load(), c.decodeFrames.load(), c.decodeErrors.load(), c.playbackStallEvents.load(),
                     uint64_t(c.encodePeakMaxScaled.load()), uint64_t(c.decodePeakMaxScaled.load()),
                     uint64_t(c.queueLenMaxMonoSamples.load()), c.backpressureWaitMsTotal.load(),
                     c.backpressureFrames.load(), c.relayExpandEvents.load()})
    EXPECT_EQ(v, 0u);
}

}  // namespace
}  // namespace quillamar
