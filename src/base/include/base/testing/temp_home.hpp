#pragma once
// A private temporary HOME with its own XDG data and config folders for one test; removed after.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace quillamar::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillamar-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("QUILLAMAR_SECRET_STORE", "file", 1);  // keep off the desktop keyring
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app_local() const { return root_ / "data" / "com.quillamar.app"; }
  std::filesystem::path app_roaming() const { return root_ / "config" / "com.quillamar.app"; }

 private:
  std::filesystem::path root_;
};

}  // namespace quillamar::testing
