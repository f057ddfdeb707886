#include "known_folders/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quillamar::known_folders {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rules ignore relative values
  return p;
}

fs::path home() {
  if (auto h = env_path("HOME")) return *h;
  return fs::path("/tmp");
}

// Reads XDG_{name}_DIR from user-dirs.dirs: lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> user_dir(std::string_view name) {
  fs::path cfg = env_path("XDG_CONFIG_HOME").value_or(home() / ".config");
  std::ifstream in(cfg / "user-dirs.dirs");
  std::string key = "XDG_" + std::string(name) + "_DIR=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) return home() / fs::path(v.substr(5)).relative_path();
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

fs::path roaming_app_data() { return env_path("XDG_CONFIG_HOME").value_or(home() / ".config"); }
fs::path local_app_data() { return env_path("XDG_DATA_HOME").value_or(home() / ".local/share"); }

std::optional<fs::path> documents() {
  if (auto d = user_dir("DOCUMENTS")) return d;
  if (!env_path("HOME")) return std::nullopt;
  return home() / "Documents";
}

std::optional<fs::path> downloads() {
  if (auto d = user_dir("DOWNLOAD")) return d;
  if (!env_path("HOME")) return std::nullopt;
  return home() / "Downloads";
}

fs::path private_temp() {
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [] {
    fs::path base = env_path("TMPDIR").value_or(fs::path("/tmp"));
    std::string tmpl = (base / "quillamar-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;  // mkdtemp creates it with mode 0700
  });
  return dir;
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  std::filesystem::path base = roaming_app_data();
  if (base.empty()) return std::unexpected(std::string("unknown path"));
  std::filesystem::path dir = base / kAppIdentifier;
  std::error_code ec;
  // Missing folders are made 0700 by mkdir itself: the data is the user's alone, and a folder
  // made wider and narrowed later would be open to others in between.
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    struct stat st;
    if (::stat(so_far.c_str(), &st) == 0) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      break;
    }
  }
  // create_directories accepts an existing non-folder without error on some paths; check.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace quillamar::known_folders
