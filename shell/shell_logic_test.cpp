// The shell's rules that need no window: asset lookup, content types, plugin admission with its
// URL scopes, external URL schemes and the hot key's X11 mapping.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <map>
#include <string>
#include <vector>

#include "shell/asset_store.hpp"
#include "shell/mime.hpp"
#include "shell/permissions.hpp"
#include "shell/x11_keys.hpp"

namespace qs = quillamar::shell;
using quillamar::Json;

namespace {

std::string brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

using Files = std::map<std::string, std::string>;

// A small store: keys sorted, as the generator writes them.
class Fixture {
 public:
  explicit Fixture(std::map<std::string, std::string> files) {
    for (auto& [k, v] : files) packed_.emplace_back(k, brotli(v));
    for (auto& [k, p] : packed_)
      recs_.push_back({k.c_str(), reinterpret_cast<const unsigned char*>(p.data()), p.size()});
  }
  qs::AssetStore store() const { return qs::AssetStore(recs_); }
  std::vector<qs::AssetRecord>& records() { return recs_; }

 private:
  std::vector<std::pair<std::string, std::string>> packed_;
  std::vector<qs::AssetRecord> recs_;
};

}  // namespace

TEST(AssetStore, RequestRules) {
  Fixture fx(Files{{"/about.html", "ABOUT"},
              {"/docs/index.html", "DOCS"},
              {"/index.html", "PAGE"},
              {"/locales/lt.json", "{\"a\":\"ž\"}"},
              {"/main.js", "JS"}});
  auto store = fx.store();
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/index.html", "/index.html"}, {"/index.html/", "/index.html"},
      {"index.html", "/index.html"},  {"/main.js", "/main.js"},
      {"/main.js/", "/main.js"},      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},  {"/docs/", "/docs/index.html"},
      {"/nothing/here", "/index.html"}, {"/MAIN.JS", "/index.html"},
      {"/../index.html", "/index.html"}, {"/locales/lt.json", "/locales/lt.json"},
  };
  for (const auto& c : cases) {
    auto r = store.resolve(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
  }
  EXPECT_EQ(store.resolve("/locales/lt.json")->bytes, "{\"a\":\"ž\"}");
  EXPECT_EQ(store.get("main.js"), "JS");
  EXPECT_EQ(store.get("/main"), std::nullopt);
}

TEST(AssetStore, DamagedStreamAnswersLikeAMissingKey) {
  Fixture fx(Files{{"/index.html", "PAGE"}, {"/x.js", std::string(20000, 'x')}});
  auto& recs = fx.records();
  recs[1].size /= 2;  // truncate "/x.js"
  auto store = fx.store();
  EXPECT_EQ(store.get("/x.js"), std::nullopt);
  EXPECT_EQ(store.resolve("/x.js")->key, "/index.html");

  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_EQ(qs::brotli_decompress(junk), std::nullopt);
  EXPECT_EQ(qs::brotli_decompress({}), std::nullopt);

  Fixture none(Files{{"/a.js", "A"}});
  EXPECT_EQ(none.store().resolve("/b"), std::nullopt);
}

TEST(AssetStore, LargeFileRoundTripsThroughTheWindows) {
  std::string big;
  for (uint64_t i = 0; i < 300000; ++i) big += static_cast<char>((i * 7919) % 251);
  Fixture fx(Files{{"/big.bin", big}});
  EXPECT_EQ(fx.store().get("/big.bin"), big);
}

TEST(Mime, ByExtension) {
  std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main-DHXxLYHE.js", "text/javascript; charset=utf-8"},
      {"/styles.CSS", "text/css; charset=utf-8"},
      {"/locales/en-US.json", "application/json"},
      {"/fonts/x.woff2", "font/woff2"},
      {"/i.svg", "image/svg+xml"},
      {"/p.PNG", "image/png"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(qs::mime_type_for(key), type) << key;
}

TEST(Permissions, PluginAdmission) {
  const Json none = Json::object();
  struct Case {
    const char* name;
    Json args;
    bool embedded;
    bool admitted;
  } cases[] = {
      {"plugin:event|listen", none, true, true},
      {"plugin:event|emit", none, true, true},
      {"plugin:window|start_dragging", none, true, true},
      {"plugin:window|internal_toggle_maximize", none, true, true},
      {"plugin:window|is_maximized", none, true, true},
      {"plugin:process|restart", none, true, true},
      {"plugin:websocket|connect", none, true, true},
      {"plugin:updater|download_and_install", none, true, true},
      {"plugin:opener|reveal_item_in_dir", none, true, true},
      // never granted
      {"plugin:window|close", none, true, false},
      {"plugin:window|minimize", none, true, false},
      {"plugin:window|set_size", none, true, false},
      {"plugin:window|show", none, true, false},
      {"plugin:process|exit", none, true, false},
      {"plugin:dialog|open", none, true, false},
      {"plugin:global-shortcut|register", none, true, false},
      {"plugin:log|log", none, true, false},
      {"plugin:opener|open_path", none, true, false},
      {"plugin:nope|listen", none, true, false},
      {"plugin:event|", none, true, false},
      {"plugin:|listen", none, true, false},
      {"plugin:Event|listen", none, true, false},
      {"plugin:event|listen ", none, true, false},
      // another origin is granted nothing
      {"plugin:event|listen", none, false, false},
      {"plugin:process|restart", none, false, false},
      // scopes
      {"plugin:http|fetch", {{"url", "https://example.org/x"}}, true, true},
      {"plugin:http|fetch", {{"url", "http://example.org:8767/x"}}, true, false},
      {"plugin:http|fetch", none, true, false},
      {"plugin:http|fetch_read_body", {{"rid", 3}}, true, true},
      {"plugin:http|fetch", {{"url", "https://example.org/x"}}, false, false},
      {"plugin:opener|open_url", {{"url", "data:text/plain,hi"}}, true, true},
      {"plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, true, true},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, true, false},
      {"plugin:opener|open_url", {{"url", 5}}, true, false},
  };
  for (const auto& c : cases) {
    auto r = qs::admit_plugin_command(c.name, c.args, c.embedded);
    EXPECT_EQ(r.has_value(), c.admitted) << c.name << " " << c.args.dump() << " embedded=" << c.embedded;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  EXPECT_EQ(qs::admit_plugin_command("plugin:window|close", none, true).error(), "plugin:window|close not allowed");
}

TEST(Permissions, SplitPluginName) {
  auto p = qs::split_plugin_name("plugin:http|fetch_send");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, "http");
  EXPECT_EQ(p->command, "fetch_send");
  EXPECT_FALSE(qs::split_plugin_name("get_app_platform"));
  EXPECT_FALSE(qs::split_plugin_name("plugin:http"));
  EXPECT_FALSE(qs::split_plugin_name("Plugin:http|fetch"));
}

TEST(Permissions, HttpFetchAllowList) {
  std::pair<const char*, bool> cases[] = {
      {"https://anything.example/path?q=1", true},
      {"https://anything.example:9443/", true},
      {"HTTPS://Upper.Example/", true},
      {"http://api.quillamar.app:8767/api/login", true},
      {"http://api.quillamar.app:8765/latest.json", true},
      {"http://API.QUILLAMAR.APP:8767/", true},
      {"http://api2.quillamar.app:8765/", true},
      {"http://api.quillamar.app/", false},       // default port 80 is not listed
      {"http://api.quillamar.app:80/", false},
      {"http://api.quillamar.app:8766/", false},
      {"http://127.0.0.1:8767/api", true},
      {"http://localhost:8767/api", true},
      {"http://127.0.0.1:8765/latest.json", false},
      {"http://127.0.0.1:8768/", false},
      {"http://10.0.0.5:8767/", false},
      {"http://evil.example:8767/", false},
      {"http://api.quillamar.app.evil.example:8767/", false},
      {"http://api.quillamar.app@evil.example:8767/", false},
      {"http://evil.example:8767@api.quillamar.app:8767/", true},  // the host is api.quillamar.app
      {"ftp://api.quillamar.app:8767/", false},
      {"ws://127.0.0.1:8767/", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"not a url", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(qs::http_fetch_allowed(url), allowed) << url;
}

TEST(Permissions, ExternalUrlSchemes) {
  struct Case {
    const char* url;
    bool external;
    bool opener;
  } cases[] = {
      {"https://example.org/", true, true},
      {"http://example.org/a?b#c", true, true},
      {"mailto:someone@example.org", true, true},
      {"tel:+37060000000", true, true},
      {"data:text/html,<b>x</b>", false, true},
      {"file:///home/user/.ssh/id_rsa", false, false},
      {"javascript:alert(1)", false, false},
      {"ms-settings:privacy-webcam", false, false},
      {"quillamar://localhost/index.html", false, false},
      {"smb://host/share", false, false},
      {"http://", false, false},
      {"/relative/path", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::external_url_allowed(c.url), c.external) << c.url;
    EXPECT_EQ(qs::opener_url_allowed(c.url), c.opener) << c.url;
  }
}

TEST(X11Keys, Mapping) {
  std::pair<const char*, unsigned long> known[] = {
      {"M", XK_m},          {"A", XK_a},           {"Z", XK_z},         {"0", XK_0},
      {"9", XK_9},          {"F1", XK_F1},         {"F12", XK_F12},     {"F24", XK_F24},
      {"Space", XK_space},  {"PageUp", XK_Prior},  {"PageDown", XK_Next}, {"Quote", XK_apostrophe},
      {"Backquote", XK_grave}, {"Backslash", XK_backslash}, {"Enter", XK_Return},
  };
  for (auto [name, sym] : known) EXPECT_EQ(qs::x11_keysym(name), sym) << name;
  for (const char* bad : {"", "m", "F0", "F25", "F01", "Fx", "Ctrl", "Shift", "MM", "?"})
    EXPECT_EQ(qs::x11_keysym(bad), std::nullopt) << bad;

  quillamar::Shortcut s{.ctrl = true, .shift = true, .alt = false, .super = false, .key = "M"};
  EXPECT_EQ(qs::x11_modifiers(s), unsigned(ControlMask | ShiftMask));
  s = {.ctrl = false, .shift = false, .alt = true, .super = true, .key = "F5"};
  EXPECT_EQ(qs::x11_modifiers(s), unsigned(Mod1Mask | Mod4Mask));
}
