// The generated store holds every file of dist/ byte for byte, sorted for lookup; the page it
// serves carries its content policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "shell/asset_store.hpp"
#include "shell/page_policy.hpp"

namespace fs = std::filesystem;
using quillamar::shell::AssetStore;

// Checks the embedded store against the dist folder in both directions and then the page document
// built from it. The first test reads each file from disk, compares its bytes with the stored
// record, and walks the records for order and for keys that have no file. The second builds the
// served page with and without a local configuration and looks for exact pieces of text in it.
TEST(EmbeddedAssets, EveryDistFileRoundTrips) {
  const auto& store = AssetStore::embedded();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(QUILLAMAR_DIST_DIR)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), QUILLAMAR_DIST_DIR).generic_string();
    on_disk.insert(key);
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto got = store.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, ss.str()) << key;
    EXPECT_LT(store.records().size(), 10000u);
  }
  std::set<std::string> embedded;
  std::string prev;
  for (const auto& r : store.records()) {
    // The strict comparison also rejects duplicate keys, and the empty start value lets a
    // non-empty first key pass.
    EXPECT_LT(prev, r.key) << "records must be sorted";
    prev = r.key;
    embedded.insert(r.key);
  }
  // The loop over the disk cannot notice a record without a file; comparing the two sets does.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.count("/index.html"));
  EXPECT_EQ(store.resolve("/")->key, "/index.html");
}

// The page as the shell serves it: the policy opens the head and admits the page's own start-up
// script; the local configuration follows "/config.js" only when there is one.
TEST(EmbeddedAssets, ServedPageCarriesItsPolicy) {
  const auto& store = AssetStore::embedded();
  const std::string page = *store.get("/index.html");
  const std::string config = *store.get("/config.js");

  const std::string served = quillamar::shell::serve_page_document(page, config, std::nullopt);
  const size_t head = served.find("<head>");
  ASSERT_NE(head, std::string::npos);
  const std::string opening = "<head><meta http-equiv=\"Content-Security-Policy\" content=\"";
  EXPECT_EQ(served.compare(head, opening.size(), opening), 0)
      << served.substr(head, 120);
  const auto hashes = quillamar::shell::inline_script_hashes(page);
  EXPECT_LE(hashes.size(), 1u) << "the page has one inline start-up script at most";
  // A page without an inline script gives no hashes, and this loop then checks nothing.
  for (const auto& h : hashes) EXPECT_NE(served.find("script-src 'self' '" + h + "';"), std::string::npos) << h;
  EXPECT_EQ(served.find("config.local.js"), std::string::npos);
  EXPECT_EQ(served.find("unsafe-eval"), std::string::npos);

  const std::string local = "window.APP_CONFIG.authUrl = 'http://127.0.0.1:40001';\n";
  const std::string with_local = quillamar::shell::serve_page_document(page, config, local);
  const size_t config_tag = with_local.find("<script src=\"/config.js");
  ASSERT_NE(config_tag, std::string::npos);
  // The 9 is the length of "</script>", so config_end lies just behind the tag and the local
  // script has to follow directly.
  const size_t config_end = with_local.find("</script>", config_tag) + 9;
  const std::string next = "\n  <script src=\"/config.local.js\"></script>\n";
  EXPECT_EQ(with_local.compare(config_end, next.size(), next), 0)
      << with_local.substr(config_end, 80);
  // The authUrl in the local script has to appear as both an http and a ws source with the same
  // port.
  EXPECT_NE(with_local.find(" http://127.0.0.1:40001 ws://127.0.0.1:40001 "), std::string::npos);
}
