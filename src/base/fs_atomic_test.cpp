#include "base/fs_atomic.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quillamar;

TEST(FsAtomic, WritesReplacesAndLeavesNoTemporaryFiles) {
  auto dir = fs::temp_directory_path() / ("fs_atomic_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "a.json";
  ASSERT_TRUE(write_file_atomic(file, "one", 0600));
  ASSERT_TRUE(write_file_atomic(file, "two", 0600));
  EXPECT_EQ(read_file(file).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x", "y"));
  EXPECT_FALSE(read_file(dir / "missing.json"));
  fs::remove_all(dir);
}
