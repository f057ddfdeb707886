#include "auth_fetch.hpp"

#include <gtest/gtest.h>

#include "../../tests/standin/result_print.hpp"
#include "../../tests/standin/standin.hpp"

namespace quillamar {
namespace {

using testing::show;
using testing::Standin;

class AuthFetch : public ::testing::Test {
 protected:
  Standin svc;
};

TEST_F(AuthFetch, RequestOnTheWire) {
  struct Case {
    FetchCall call;
    std::string method;
    bool json_type;
    std::string body;
  };
  // The first row carries a body but expects none on the wire, because GET drops it together with
  // the content type.
  const std::vector<Case> cases = {
      {{"", "/api/echo", "get", "{}", "Bearer standin-token"}, "GET", false, ""},
      {{"", "/api/echo", "Post", std::nullopt, "Bearer standin-token"}, "POST", true, ""},
      {{"", "/api/echo", "delete", R"({"id":"ą"})", "Bearer standin-token"}, "DELETE", true, R"({"id":"ą"})"},
  };
  for (auto c : cases) {
    // The two extra slashes must vanish, or the server would see a path starting with three.
    c.call.auth_url = svc.base() + "//";
    auto r = auth_fetch(c.call);
    ASSERT_TRUE(r) << r.error();
    Json seen = svc.last_request();
    EXPECT_EQ(seen["path"], "/api/echo");
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["headers"].value("content-type", ""), c.json_type ? "application/json" : "");
    EXPECT_EQ(seen["body"], Standin::base64(c.body));
  }
  auto bare = auth_fetch({svc.base(), "/api/whoami", "GET", std::nullopt, "standin-token"});
  EXPECT_EQ(svc.last_request()["headers"]["authorization"], "standin-token") << "sent unchanged, no prefix added";
  EXPECT_EQ(show(bare), show(Json{{"error", "Unauthorized"}, {"ok", false}}));
  auth_fetch({svc.base(), "/api/whoami", "GET", std::nullopt, std::nullopt});
  EXPECT_FALSE(svc.last_request()["headers"].contains("authorization"));
}

TEST_F(AuthFetch, Answers) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    Result<Json> answer;
  };
  // The status decides "ok", so the 404 row loses its own true. An array is returned as it is,
  // since it has no place for the flag. In the windows-1257 row the bad byte follows the six bytes
  // {"a":" and so has index 6.
  const std::vector<Case> cases = {
      {"404 object", 404, R"({"error":"nėra","ok":true})", Json{{"error", "nėra"}, {"ok", false}}},
      {"empty", 200, "", Json{{"ok", true}}},
      {"not json", 200, "<html>", Json{{"ok", true}}},
      {"array", 200, "[1]", Json::array({1})},
      {"windows-1257", 200, "{\"a\":\"\xE0\"}", fail("invalid utf-8 sequence of 1 bytes from index 6")},
      {"utf-8 bom is not skipped", 200, "\xEF\xBB\xBF{}", Json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    // The declared charset is the same for all rows and must have no effect on how the body is
    // decoded.
    svc.script({{"path", "/api/x"}, {"status", c.status}, {"times", 1}, {"bodyBase64", Standin::base64(c.body)},
                {"headers", {{"Content-Type", "application/json; charset=windows-1257"}}}});
    EXPECT_EQ(show(auth_fetch({svc.base(), "/api/x", "GET", std::nullopt, std::nullopt})), show(c.answer)) << c.name;
  }
}

TEST_F(AuthFetch, Failures) {
  for (const char* m : {"PUT", "patch", "HEAD", ""})
    EXPECT_EQ(show(auth_fetch({svc.base(), "/api/me", m, std::nullopt, std::nullopt})), show(fail("Unsupported method")));
  // The unsupported methods above must be refused before any request leaves.
  EXPECT_TRUE(svc.requests().empty());
  auto glued = auth_fetch({svc.base(), "api/me", "GET", std::nullopt, std::nullopt});
  EXPECT_FALSE(glued) << "a path without \"/\" after a port gives a URL that does not parse";
  svc.script({{"path", "/api/slow"}, {"stallMs", 5000}});
  auto slow = auth_fetch({svc.base(), "/api/slow", "GET", std::nullopt, std::nullopt}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  // The first letter is left out so that both "Timeout" and "timeout" match.
  EXPECT_NE(slow.error().find("imeout"), std::string::npos) << slow.error();
}

}  // namespace
}  // namespace quillamar
