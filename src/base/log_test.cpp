#include "base/log.hpp"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quillamar;

namespace {
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Log, FileIsPrivateFromCreationAndAfterRotation) {
  const fs::path root = fs::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const mode_t old_mask = ::umask(022);
  {
    auto sink = private_rotating_file_sink(root / "local" / "logs", "app.log", 200, 1);
    EXPECT_EQ(mode_of(root / "local"), 0700u);
    EXPECT_EQ(mode_of(root / "local" / "logs"), 0700u);
    EXPECT_EQ(mode_of(root / "local" / "logs" / "app.log"), 0600u);
    spdlog::logger lg("log_test", sink);
    for (int i = 0; i < 20; ++i) lg.info("[log] line {} of a log long enough to rotate", i);
    lg.flush();
    ASSERT_TRUE(fs::exists(root / "local" / "logs" / "app.1.log")) << "rotated";
    EXPECT_EQ(mode_of(root / "local" / "logs" / "app.log"), 0600u);
    EXPECT_EQ(mode_of(root / "local" / "logs" / "app.1.log"), 0600u);
  }
  // Files and the folder an earlier version left readable by others are tightened.
  fs::permissions(root / "local" / "logs", fs::perms(0755));
  for (const char* name : {"app.log", "app.1.log"}) fs::permissions(root / "local" / "logs" / name, fs::perms(0644));
  {
    auto sink = private_rotating_file_sink(root / "local" / "logs", "app.log", 200, 1);
    EXPECT_EQ(mode_of(root / "local" / "logs"), 0700u);
    for (const char* name : {"app.log", "app.1.log"}) EXPECT_EQ(mode_of(root / "local" / "logs" / name), 0600u) << name;
  }
  std::ofstream(root / "blocked") << "a file where the folder should be";
  EXPECT_THROW(private_rotating_file_sink(root / "blocked" / "logs", "app.log", 200, 1), spdlog::spdlog_ex);
  ::umask(old_mask);
  fs::remove_all(root);
}
