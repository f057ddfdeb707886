// The shell's rules that need no window: asset lookup, the served page's content policy and local
// configuration, content types, plugin admission with its
// URL scopes, external URL schemes and the hot key's X11 mapping.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell/asset_store.hpp"
#include "shell/mime.hpp"
#include "shell/page_policy.hpp"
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

TEST(PagePolicy, ServiceConfigValues) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<const char*> scripts;  // run in order, as the page loads them
    Values want;
  } cases[] = {
      {"object literal, other keys and the console line ignored",
       {"window.APP_CONFIG = {\n  serverUrl: 'http://a:1',\n  signalingUrl: \"ws://b:2\",\n"
        "  version: '0.4.68',\n  livekitUrl: '',\n  giphyApiKey: 'http://gif',\n};\n"
        "console.log('x' + window.APP_CONFIG.signalingUrl);"},
       {{"serverUrl", "http://a:1"}, {"signalingUrl", "ws://b:2"}, {"livekitUrl", ""}}},
      {"the local form replaces what config.js set",
       {"window.APP_CONFIG = { serverUrl: 'http://a:1', authUrl: 'http://c:3' };",
        "if (window.APP_CONFIG) {\n  window.APP_CONFIG.serverUrl = 'http://127.0.0.1:40000';\n}"},
       {{"serverUrl", "http://127.0.0.1:40000"}, {"authUrl", "http://c:3"}}},
      {"comments assign nothing",
       {"// window.APP_CONFIG.serverUrl = 'http://evil:1';\n/* authUrl: 'http://evil:2', */\n"
        "window.APP_CONFIG.authUrl = 'http://ok:3'; // serverUrl: 'http://evil:4'"},
       {{"authUrl", "http://ok:3"}}},
      {"quoted keys and template literals without substitutions",
       {"window.APP_CONFIG = { 'serverUrl': 'http://a:1', authUrl: `http://b:2` };"},
       {{"serverUrl", "http://a:1"}, {"authUrl", "http://b:2"}}},
      {"an expression, a substitution or an escape erases the key",
       {"window.APP_CONFIG = { serverUrl: 'http://a:1', authUrl: 'http://b:2', livekitUrl: 'ws://c:3',"
        " signalingUrl: 'ws://d:4' };",
        "APP_CONFIG.serverUrl = 'http://a' + ':9';\nAPP_CONFIG.authUrl = `http://${h}`;\n"
        "APP_CONFIG.livekitUrl = 'ws://c\\x3a3';\nAPP_CONFIG.signalingUrl = location.origin;"},
       {}},
      {"comparisons and arrows are not assignments",
       {"window.APP_CONFIG = { authUrl: 'http://b:2' };\nif (APP_CONFIG.authUrl == 'http://x') {}\n"
        "const f = serverUrl => 'http://y';"},
       {{"authUrl", "http://b:2"}}},
      {"an unterminated literal is not taken",
       {"window.APP_CONFIG = { authUrl: 'http://b:2 };"}, {}},
  };
  for (const auto& c : cases) {
    Values got;
    for (const char* s : c.scripts) qs::read_service_config(s, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PagePolicy, ServiceOrigin) {
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
      {"HTTPS://API.Example.com/v1/?q=1#x", "https://api.example.com"},
      {"wss://sig.example.com/ws", "wss://sig.example.com"},
      {"ws://[::1]:7880", "ws://[::1]:7880"},
      {"http://host:65535", "http://host:65535"},
      {"", std::nullopt},
      {"127.0.0.1:8765", std::nullopt},
      {"ftp://host", std::nullopt},
      {"javascript://host", std::nullopt},
      {"http://*", std::nullopt},
      {"http://*.example.com", std::nullopt},
      {"http://a b", std::nullopt},
      {"http://a;script-src", std::nullopt},
      {"http://host 'unsafe-eval'", std::nullopt},
      {"http://user@host", std::nullopt},
      {"http://host:0", std::nullopt},
      {"http://host:65536", std::nullopt},
      {"http://host:", std::nullopt},
      {"http://host:80x", std::nullopt},
      {"http://", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://.host", std::nullopt},
      {"http://'self'", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(qs::service_origin(url), want) << url;
}

TEST(PagePolicy, InlineScriptHashes) {
  // sha256("abc") and sha256("") in base64.
  const std::string abc = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  const std::string empty = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  EXPECT_EQ(qs::inline_script_hashes("<head><SCRIPT type=\"text/javascript\">abc</Script></head>"),
            std::vector<std::string>{abc});
  // Scripts with a source, scripts in comments and look-alike elements are not inline scripts.
  EXPECT_EQ(qs::inline_script_hashes("<!-- <script>x</script> --><script src=\"/a.js\"></script>"
                                     "<scripts>y</scripts><script defer src=b.js></script><script></script>"),
            std::vector<std::string>{empty});
  // The parser's line-ending normalisation comes before the hash.
  EXPECT_EQ(qs::inline_script_hashes("<script>a\r\nb\rc</script>"), qs::inline_script_hashes("<script>a\nb\nc</script>"));
  EXPECT_NE(qs::inline_script_hashes("<script>a\nb</script>"), qs::inline_script_hashes("<script>a b</script>"));
}

namespace {

// The policy's directives by name.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < policy.size()) {
    size_t end = policy.find(';', i);
    if (end == std::string::npos) end = policy.size();
    std::string d = policy.substr(i, end - i);
    d.erase(0, d.find_first_not_of(' '));
    size_t sp = d.find(' ');
    out[d.substr(0, sp)] = sp == std::string::npos ? "" : d.substr(sp + 1);
    i = end + 1;
  }
  return out;
}

// The content attribute of the policy <meta> that opens the head.
std::string served_policy(const std::string& doc) {
  const std::string open = "<head><meta http-equiv=\"Content-Security-Policy\" content=\"";
  size_t at = doc.find(open);
  EXPECT_NE(at, std::string::npos) << doc;
  if (at == std::string::npos) return "";
  at += open.size();
  return doc.substr(at, doc.find('"', at) - at);
}

}  // namespace

TEST(PagePolicy, ServedDocument) {
  const std::string page =
      "<!DOCTYPE html>\n<html><head>\n  <meta charset=\"UTF-8\">\n  <script>abc</script>\n"
      "  <!-- <script src=\"/config.js\"></script> -->\n"
      "  <script src=\"/config.js?v=1\"></script>\n  <script src=\"/main.js\" defer></script>\n</head>"
      "<body><header>x</header></body></html>";
  const std::string config =
      "window.APP_CONFIG = { serverUrl: 'http://127.0.0.1:8765', signalingUrl: 'ws://127.0.0.1:8766',"
      " authUrl: 'https://api.example.com/', livekitUrl: 'ws://lk:7880 *' };";

  const std::string plain = qs::serve_page_document(page, config, std::nullopt);
  EXPECT_EQ(plain.find("config.local.js"), std::string::npos);
  auto d = directives(served_policy(plain));
  EXPECT_EQ(d["script-src"], "'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(d["object-src"], "'none'");
  EXPECT_EQ(d["frame-src"], "'self'");
  EXPECT_EQ(d["default-src"], "'self'");
  // The unparsable LiveKit value admits nothing; each service host is admitted over HTTP and
  // websockets.
  const std::string remote =
      "'self' data: blob: http://127.0.0.1:8765 ws://127.0.0.1:8765 ws://127.0.0.1:8766 "
      "http://127.0.0.1:8766 https://api.example.com wss://api.example.com https://api.giphy.com "
      "https://*.giphy.com";
  for (const char* k : {"connect-src", "img-src", "media-src"}) EXPECT_EQ(d[k], remote) << k;
  for (const auto& [k, v] : d) {
    EXPECT_EQ(v.find("unsafe-eval"), std::string::npos) << k;
    if (k != "style-src") EXPECT_EQ(v.find("unsafe-inline"), std::string::npos) << k;
  }
  // Apart from the policy the document is unchanged.
  std::string without = plain;
  const size_t meta = without.find("<meta http-equiv");
  without.erase(meta, without.find('>', meta) + 1 - meta);
  EXPECT_EQ(without, page);

  const std::string local = "window.APP_CONFIG.serverUrl = 'http://127.0.0.1:41000';\n";
  const std::string with_local = qs::serve_page_document(page, config, local);
  EXPECT_NE(with_local.find("<script src=\"/config.js?v=1\"></script>\n  <script src=\"/config.local.js\"></script>\n"
                            "  <script src=\"/main.js\" defer></script>"),
            std::string::npos)
      << with_local;
  EXPECT_EQ(with_local.find("config.local.js"), with_local.rfind("config.local.js"));
  d = directives(served_policy(with_local));
  EXPECT_NE(d["connect-src"].find(" http://127.0.0.1:41000 "), std::string::npos);
  EXPECT_EQ(d["connect-src"].find("8765"), std::string::npos) << "the replaced address is no longer admitted";
  // The added element is a script with a source: the inline hashes stay as they were.
  EXPECT_EQ(d["script-src"], "'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");

  // A document without a head still gets its policy before anything else that it holds.
  const std::string bare = qs::serve_page_document("<!DOCTYPE html><p>x</p>", "", std::nullopt);
  EXPECT_TRUE(bare.starts_with("<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\"")) << bare;
}

TEST(PagePolicy, LocalConfigurationFile) {
  const std::string file = ::testing::TempDir() + "page_config_local_test.js";
  std::ofstream(file, std::ios::binary) << "window.APP_CONFIG.authUrl = 'http://127.0.0.1:1';\n";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/nonexistent/quillamar/config.local.js", std::nullopt},
      {file.c_str(), "window.APP_CONFIG.authUrl = 'http://127.0.0.1:1';\n"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(qs::kPageConfigLocalEnv, c.value, 1);
    else unsetenv(qs::kPageConfigLocalEnv);
    EXPECT_EQ(qs::read_page_config_local(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv(qs::kPageConfigLocalEnv);
  std::remove(file.c_str());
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

TEST(Permissions, SubframeUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"quillamar://localhost/index.html", true},
      {"quillamar://localhost/locales/lt.json?x#y", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"quillamar://localhost:8765/index.html", false},
      {"quillamar://user@localhost/index.html", false},
      {"quillamar://other/index.html", false},
      {"http://127.0.0.1:8767/frame.html", false},
      {"https://gif.example/embed/1", false},
      {"data:text/html,<script>document.execCommand('paste')</script>", false},
      {"blob:quillamar://localhost/0b6d", false},
      {"blob:https://example.org/0b6d", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:settings", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(qs::subframe_url_allowed(url), allowed) << url;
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
