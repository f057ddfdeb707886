#pragma once
// The application context: the fixed description of the program that the shell needs before its
// event loop starts (identity, the one window, the page's origin, the asset store). Built once
// at start-up on a dedicated thread and only read afterwards.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "shell/asset_store.hpp"

namespace quillamar::shell {

// The page's origin: a secure custom scheme served from the embedded store.
inline constexpr const char* kAssetScheme = "quillamar";
inline constexpr const char* kAssetHost = "localhost";

struct WindowDefinition {
  std::string label;
  std::string url;  // the page file of the embedded store
  std::string title;
  uint32_t width = 0, height = 0;
  uint32_t min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool incognito = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  WindowDefinition main_window;
  const AssetStore* assets = nullptr;
};

Result<AppContext> generate_app_context(const AssetStore& assets);

}  // namespace quillamar::shell
