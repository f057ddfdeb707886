#pragma once
// A Shell for tests of commands that only use the system opener: it records what it is asked to
// open and answers `url_result` for addresses.
#include <filesystem>
#include <string>
#include <vector>

#include "base/shell.hpp"

namespace quillamar::testing {

class OpenerShell : public Shell {
 public:
  std::vector<std::filesystem::path> opened_paths;
  std::vector<std::string> opened_urls;
  Result<void> url_result;

  std::string app_version() const override { return "0"; }
  std::string app_identifier() const override { return "com.quillamar.app"; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const Json&) override {}
  bool post_to_main(std::function<void()>) override { return false; }
  std::vector<std::filesystem::path> open_file_dialog(const OpenDialogOptions&) override { return {}; }
  std::optional<std::filesystem::path> save_file_dialog(const SaveDialogOptions&) override { return std::nullopt; }
  Result<void> open_url(const std::string& url) override {
    opened_urls.push_back(url);
    return url_result;
  }
  Result<void> open_path(const std::filesystem::path& p) override {
    opened_paths.push_back(p);
    return {};
  }
  Result<void> reveal_in_file_manager(const std::filesystem::path&) override { return fail("not here"); }
};

}  // namespace quillamar::testing
