// The generated store holds every file of dist/ byte for byte, sorted for lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "shell/asset_store.hpp"

namespace fs = std::filesystem;
using quillamar::shell::AssetStore;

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
    EXPECT_LT(prev, r.key) << "records must be sorted";
    prev = r.key;
    embedded.insert(r.key);
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.count("/index.html"));
  EXPECT_EQ(store.resolve("/")->key, "/index.html");
}
