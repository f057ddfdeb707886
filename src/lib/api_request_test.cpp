/*
 * Checks the proxy call at two levels: whole requests through api_request_with against a local
 * test service, and api_answer alone on made-up responses. The first level shows what reaches the
 * service, which refusal comes first and how a stalled answer ends; the second shows when an
 * answer stays JSON text. Tables of cases run through both modes where these differ, and results
 * are compared through `show`, which lets values and errors share one check.
 */
#include "api_request.hpp"

#include <gtest/gtest.h>

#include "../../tests/standin/result_print.hpp"
#include "../../tests/standin/standin.hpp"
#include "base/runtime.hpp"

namespace quillamar {
namespace {

using testing::show;
using testing::Standin;

// Each test has its own service, so scripted answers and recorded requests do not carry over from
// one test to the next.
class ApiRequest : public ::testing::Test {
 protected:
  Standin svc;
  CommandResult call(ApiCall c, std::optional<std::string> token = "standin-token", ApiTimeouts t = {}) {
    // The three slashes after the base have to be trimmed by the call, or each path checked below
    // would arrive with extra slashes in front.
    return block_on(api_request_with(ApiAccess{svc.base() + "///", std::move(token)}, std::move(c), t));
  }
};

// One response with the answer expected from each mode, so that a row shows side by side where
// public and auth differ.
struct AnswerCase {
  const char* name;
  long status;
  std::string body;
  std::string content_type;
  CommandResult public_answer;
  CommandResult auth_answer;
};

TEST_F(ApiRequest, AnswerFormsOfBothModes) {
  // The charset rows rest on bytes: E0 F0 is "ąš" in windows-1257, and a UTF-8 mark wins over a
  // windows-1257 charset. The UTF-16 row gives its length because the text holds zero bytes: 2 for
  // the mark plus 7 characters of 2 bytes make 16.
  const std::vector<AnswerCase> cases = {
      {"object", 200, R"({"user":1,"ok":false})", "application/json", OrderedJson{{"user", 1}, {"ok", true}}, OrderedJson{{"user", 1}, {"ok", false}}},
      {"empty", 200, "", "", OrderedJson{{"ok", true}}, OrderedJson::object()},
      {"blank", 200, " \r\n\t ", "text/plain", OrderedJson{{"ok", true}}, OrderedJson::object()},
      {"array", 201, "[1,2]", "application/json", OrderedJson{{"ok", true}, {"data", {1, 2}}}, OrderedJson::array({1, 2})},
      {"html 502", 502, "<html>down</html>", "text/html", OrderedJson{{"raw", "<html>down</html>"}, {"ok", false}},
       fail("API klaida")},
      {"error text", 400, R"({"error":"Blogas"})", "application/json", OrderedJson{{"error", "Blogas"}, {"ok", false}}, fail("Blogas")},
      {"error number", 400, R"({"error":7})", "application/json", OrderedJson{{"error", 7}, {"ok", false}}, fail("API klaida")},
      {"401", 401, R"({"error":"x"})", "application/json", OrderedJson{{"error", "x"}, {"ok", false}}, fail("UNAUTHORIZED")},
      {"windows-1257", 200, "{\"v\":\"\xE0\xF0\"}", "application/json; charset=windows-1257", OrderedJson{{"v", "ąš"}, {"ok", true}},
       OrderedJson{{"v", "ąš"}}},
      {"utf-16 bom", 200, std::string("\xFF\xFE{\0\"\0v\0\"\0:\0""1\0}\0", 16), "application/json", OrderedJson{{"v", 1}, {"ok", true}},
       OrderedJson{{"v", 1}}},
      {"utf-8 bom", 200, "\xEF\xBB\xBF[true]", "application/json; charset=windows-1257", OrderedJson{{"ok", true}, {"data", {true}}},
       OrderedJson::array({true})},
      {"invalid utf-8", 200, "{\"v\":\"a\xFF\"}", "application/json", OrderedJson{{"v", "a\xEF\xBF\xBD"}, {"ok", true}},
       OrderedJson{{"v", "a\xEF\xBF\xBD"}}},
      {"unknown charset", 200, "{\"v\":\"\xC4\x85\"}", "application/json; charset=no-such", OrderedJson{{"v", "ą"}, {"ok", true}},
       OrderedJson{{"v", "ą"}}},
      // The service's key order reaches the page as it stands.
      {"key order", 200, R"({"z":{"b":1,"a":2},"m":[{"y":1,"x":2}]})", "application/json",
       OrderedJson{{"z", {{"b", 1}, {"a", 2}}}, {"m", {{{"y", 1}, {"x", 2}}}}, {"ok", true}},
       OrderedJson{{"z", {{"b", 1}, {"a", 2}}}, {"m", {{{"y", 1}, {"x", 2}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty content type in a row means that no header is scripted, which exercises the default
    // encoding.
    Json headers = c.content_type.empty() ? Json::object() : Json{{"Content-Type", c.content_type}};
    // Base64 carries bodies that are not valid UTF-8 through the JSON script unchanged. The script
    // is good for two answers, one for each of the two calls below.
    svc.script({{"path", "/api/x"}, {"status", c.status}, {"headers", headers}, {"bodyBase64", Standin::base64(c.body)}, {"times", 2}});
    EXPECT_EQ(show(call({"/api/x", "GET", std::nullopt, "public"})), show(c.public_answer));
    EXPECT_EQ(show(call({"/api/x", "GET", std::nullopt, "auth"})), show(c.auth_answer));
  }
}

// A successful UTF-8 JSON answer of the auth mode goes on as its own text, unparsed; anything that
// needs decoding, marking or a look inside takes the parsed way.
TEST_F(ApiRequest, JsonAnswersHandedOnAsTheirText) {
  const std::string history = R"( {"messages":[{"id":"m1","text":"ąčę \"labas\" \u2028","n":1e3}],"z":null} )";
  struct Case {
    const char* name;
    std::string mode;
    long status;
    std::string body;
    std::string content_type;
    bool as_text;
  };
  // The first three rows meet every condition for text. Each later row breaks one: the mode, the
  // status, the JSON syntax, the charset, the byte-order mark or the UTF-8 itself.
  const std::vector<Case> cases = {
      {"history", "auth", 200, history, "application/json; charset=utf-8", true},
      {"no charset", "auth", 201, "[1,2]", "application/json", true},
      {"charset UTF8", "auth", 200, "{}", "application/json; charset=\"UTF8\"", true},
      {"public mode marks ok", "public", 200, history, "application/json", false},
      {"refusal", "auth", 403, R"({"error":"Ne"})", "application/json", false},
      {"not json", "auth", 200, "<html>", "text/html", false},
      {"two values", "auth", 200, "{} {}", "application/json", false},
      {"blank", "auth", 200, "  ", "application/json", false},
      {"other charset", "auth", 200, "{\"v\":\"\xE0\"}", "application/json; charset=windows-1257", false},
      {"bom", "auth", 200, "\xEF\xBB\xBF{}", "application/json", false},
      {"invalid utf-8", "auth", 200, "{\"v\":\"a\xFF\"}", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = api_answer(c.mode, c.status, c.body, c.content_type);
    // A failed answer holds no value to look into, so `r` is tested first; the 403 row ends here
    // as "not text".
    const bool as_text = r && json_text_of(*r) != nullptr;
    EXPECT_EQ(as_text, c.as_text);
    if (as_text) {
      // Compares the bytes, while the next check shows that the same text also parses to the
      // expected value.
      EXPECT_EQ(std::string(json_text_of(*r)->begin(), json_text_of(*r)->end()), c.body);
      EXPECT_EQ(json_text_value(*r), OrderedJson::parse(c.body));
    }
  }
}

// The rows vary the letter case of the method, the leading slash and the body. The lower-case
// "get" carries a body that must not be sent, and the PATCH row has an empty body that still needs
// its content type.
TEST_F(ApiRequest, RequestOnTheWire) {
  struct Case {
    ApiCall call;
    std::string method;
    std::optional<std::string> content_type;  // nullopt: header absent
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"/api/echo", "get", R"({"a":1})", "auth"}, "GET", std::nullopt, ""},
      {{"api/echo", "Post", std::nullopt, "auth"}, "POST", std::nullopt, ""},
      {{"/api/echo?q=1", "put", R"({"ą":1})", "auth"}, "PUT", "application/json", R"({"ą":1})"},
      {{"/api/echo", "PATCH", "", "auth"}, "PATCH", "application/json", ""},
      {{"/api/echo", "delete", std::nullopt, "auth"}, "DELETE", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method);
    // A failed call stops the test here, since last_request would then describe some other
    // request.
    ASSERT_TRUE(call(c.call)) << c.call.path;
    Json seen = svc.last_request();
    EXPECT_EQ(seen["method"], c.method);
    // The query string stays part of the path, so "/api/echo?q=1" is expected as a whole.
    EXPECT_EQ(seen["path"], c.call.path.starts_with("/") ? c.call.path : "/" + c.call.path);
    EXPECT_EQ(seen["headers"]["authorization"], "Bearer standin-token");
    if (c.content_type) {
      EXPECT_EQ(seen["headers"]["content-type"], *c.content_type);
    } else {
      EXPECT_FALSE(seen["headers"].contains("content-type"));
    }
    // The service records bodies in base64, so the expected one is encoded before comparing.
    EXPECT_EQ(seen["body"], Standin::base64(c.body));
  }
  // Public mode works without a token and sends no Authorization header.
  ASSERT_TRUE(call({"/api/echo", "GET", std::nullopt, "public"}, std::nullopt));
  EXPECT_FALSE(svc.last_request()["headers"].contains("authorization"));
}

// Several calls are wrong in more than one way, so the error returned shows which check runs
// first: URL, then method, then mode or token.
TEST_F(ApiRequest, RefusalsInTheirOrder) {
  auto with_base = [&](std::string base, ApiCall c, std::optional<std::string> token) {
    return block_on(api_request_with(ApiAccess{std::move(base), std::move(token)}, std::move(c), ApiTimeouts{}));
  };
  const std::string unset = "Nenustatytas authUrl – paleiskite runtime_config_set (config.js).";
  // Method, mode and token are unusable as well, yet the unset URL is what gets reported.
  EXPECT_EQ(show(with_base("", {"/api/me", "BAD", std::nullopt, "x"}, std::nullopt)), show(fail(unset)));
  EXPECT_EQ(show(with_base("///", {"/api/me", "GET", std::nullopt, "public"}, "t")), show(fail(unset)));
  // HEAD is a real HTTP method but not one of the five accepted, and it is reported before the
  // mode "AUTH".
  EXPECT_EQ(show(call({"/api/me", "HEAD", std::nullopt, "AUTH"})), show(fail("Nepalaikomas HTTP metodas: HEAD")));
  EXPECT_EQ(show(call({"/api/me", "", std::nullopt, "auth"})), show(fail("Nepalaikomas HTTP metodas: ")));
  // The method may be in any letter case, but the mode has to match exactly: "Public" is refused.
  EXPECT_EQ(show(call({"/api/me", "get", std::nullopt, "Public"})), show(fail("mode turi būti \"public\" arba \"auth\"")));
  EXPECT_EQ(show(call({"/api/me", "get", std::nullopt, "auth"}, std::nullopt)), show(fail("Reikia prisijungti")));
  EXPECT_EQ(show(call({"/api/me", "get", std::nullopt, "auth"}, "wrong-token")), show(fail("UNAUTHORIZED")));
  // The refusals above come from checks made before sending. The wrong token is the one problem
  // that the service itself has to find, so it has seen one request.
  EXPECT_TRUE(svc.requests().size() == 1) << "only the last call reaches the service";
}

TEST_F(ApiRequest, TotalTimeoutEndsAStalledAnswer) {
  // The body stalls for 5000 ms against a limit of 300 ms, a gap wide enough that a slow machine
  // does not blur the result.
  svc.script({{"path", "/api/slow"}, {"stallBodyMs", 5000}, {"body", "{\"a\":1}"}});
  auto r = call({"/api/slow", "GET", std::nullopt, "auth"}, "standin-token", ApiTimeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  // Leaving out the first letter accepts both "Timeout" and "timeout".
  EXPECT_NE(r.error().find("imeout"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quillamar
