// The bridge's reading of page messages whose text is not UTF-16: every lone surrogate is found
// (and only those), so that the invocation is answered with an argument error instead of being
// dropped. A table of the forms JSON.stringify writes, then random texts in that form.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/bridge_text.hpp"

namespace qs = quillamar::shell;
using quillamar::Json;

namespace {

const std::string M(qs::kLoneSurrogateMark);

// A JSON string literal of UTF-16 code units as JSON.stringify writes it: pairs as UTF-8, lone
// surrogates and control characters as escapes.
std::string stringify(const std::vector<uint16_t>& units) {
  static const char* hex = "0123456789abcdef";
  auto escape = [&](std::string& out, unsigned u) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(u >> s) & 15];
  };
  auto utf8 = [](std::string& out, uint32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | cp >> 6); out += char(0x80 | (cp & 63)); }
    else if (cp < 0x10000) { out += char(0xE0 | cp >> 12); out += char(0x80 | (cp >> 6 & 63)); out += char(0x80 | (cp & 63)); }
    else { out += char(0xF0 | cp >> 18); out += char(0x80 | (cp >> 12 & 63)); out += char(0x80 | (cp >> 6 & 63)); out += char(0x80 | (cp & 63)); }
  };
  std::string out = "\"";
  for (size_t i = 0; i < units.size(); ++i) {
    const unsigned u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      escape(out, u);
    } else if (u == '"' || u == '\\') {
      out += '\\';
      out += char(u);
    } else if (u < 0x20) {
      escape(out, u);
    } else {
      utf8(out, u);
    }
  }
  return out + "\"";
}

std::string invoke_with(const std::string& literal) {
  return R"({"k":"invoke","t":"tok","gen":"g1","id":7,"cmd":"send_message","args":{"serverId":"s","text":)" + literal + "}}";
}

}  // namespace

TEST(BridgeText, LoneSurrogatesAreMarkedAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> marked_value;  // the "v" member after marking; nullopt: nothing to mark
  };
  const Case cases[] = {
      {"plain text", R"({"v":"labas"})", std::nullopt},
      {"a pair as escapes", R"({"v":"\ud83d\ude00"})", std::nullopt},
      {"a pair as UTF-8", "{\"v\":\"\xF0\x9F\x98\x80\"}", std::nullopt},
      {"an escaped backslash before u", R"({"v":"\\ud800"})", std::nullopt},
      {"other escapes", R"({"v":"a\n\"\u0041"})", std::nullopt},
      {"a lone lead", R"({"v":"a\ud83db"})", "a" + M + "b"},
      {"a lone trail", R"({"v":"\ude00"})", M},
      {"a lead at the end", R"({"v":"x\uD800"})", "x" + M},
      {"two leads, then a trail", R"({"v":"\ud800\ud83d\ude00"})", M + "\xF0\x9F\x98\x80"},
      {"a trail before a lead", R"({"v":"\udc00\ud800"})", M + M},
      {"a lead before another escape", R"({"v":"\ud800\u0041"})", M + "A"},
      {"CESU bytes of a surrogate", "{\"v\":\"\xED\xA0\x80\"}", M + M + M},
      {"a stray continuation byte", "{\"v\":\"a\x80\"}", "a" + M},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marked = qs::mark_lone_surrogates(c.text);
    ASSERT_EQ(marked.has_value(), c.marked_value.has_value());
    if (!marked) {
      EXPECT_FALSE(Json::parse(c.text, nullptr, false).is_discarded()) << "needs no marking: the reader takes it";
      continue;
    }
    EXPECT_TRUE(Json::parse(c.text, nullptr, false).is_discarded()) << "the reader refuses it as it came";
    const Json v = Json::parse(*marked, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << *marked;
    EXPECT_EQ(v["v"].get<std::string>(), *c.marked_value);
  }
}

// Random texts of UTF-16 units, many of them surrogates, in a bridge message as the page writes
// it: every message is either read as it is or, marked, read with the mark exactly where a lone
// surrogate was. None is left unreadable, so none goes unanswered.
TEST(BridgeText, FuzzedInvocationsAreAllReadable) {
  std::mt19937 rng(20261217);
  const uint16_t pool[] = {'a', ' ', '"', '\\', 0x01, 0x7F, 0x0105, 0x20AC, 0xFFFD, 0xD800, 0xDBFF, 0xD83D, 0xDC00, 0xDE00, 0xDFFF};
  int lone_seen = 0;
  for (int n = 0; n < 4800; ++n) {
    std::vector<uint16_t> units(rng() % 12);
    for (auto& u : units) u = rng() % 4 ? pool[rng() % std::size(pool)] : static_cast<uint16_t>(rng());
    int lone = 0;
    int own_marks = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const bool lead = units[i] >= 0xD800 && units[i] <= 0xDBFF;
      const bool trail = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
      if (lead && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // U+10FFFF itself reads as the mark; the bridge only looks for marks when it had to mark.
        if (units[i] == 0xDBFF && units[i + 1] == 0xDFFF) ++own_marks;
        ++i;
        continue;
      }
      if (lead || trail) ++lone;
    }
    const std::string msg = invoke_with(stringify(units));
    SCOPED_TRACE(msg);
    const auto marked = qs::mark_lone_surrogates(msg);
    ASSERT_EQ(marked.has_value(), lone > 0);
    const Json v = Json::parse(marked ? *marked : msg, nullptr, false);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v["id"], 7);
    EXPECT_EQ(v["cmd"], "send_message");
    const std::string text = v["args"]["text"].get<std::string>();
    int marks = 0;
    for (size_t at = text.find(M); at != std::string::npos; at = text.find(M, at + M.size())) ++marks;
    EXPECT_EQ(marks, lone > 0 ? lone + own_marks : own_marks);
    lone_seen += lone > 0;
  }
  EXPECT_GT(lone_seen, 500) << "the fuzzer makes lone surrogates often enough to matter";
}
