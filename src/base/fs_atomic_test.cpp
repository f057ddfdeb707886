/*
 * Exercises atomic writes, private permissions and the removal of abandoned temporary files on
 * real files below the system's temporary folder. The write observer lets a test act in the middle
 * of a write, either to kill the writer or to run the upkeep against it. That observer is one
 * setting for the whole process, so a test that installs it has to reset it.
 */
#include "base/fs_atomic.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // The target is the only entry, so neither write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The writer does not create missing folders; its temporary file goes into the target's folder,
  // which has to exist.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x", "y"));
  EXPECT_FALSE(read_file(dir / "missing.json"));
  fs::remove_all(dir);
}

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The process id and test name keep tests that run at the same time apart. It can be created only
// inside a running test, since current_test_info() is null elsewhere.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("fs_atomic_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The stream is a temporary, so the file is flushed and closed when the statement ends.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// SIGKILL cannot be caught, so no cleanup runs: the temporary file stays, and the kernel drops its
// lock. At this step the rename has not happened yet.
void die(AtomicWriteStep step, const fs::path&) {
  if (step == AtomicWriteStep::temp_written) ::kill(::getpid(), SIGKILL);
}

}  // namespace

TEST(FsAtomic, PrivateFromCreationWhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 the system strips no bits, so the 0700 of the new folders comes from the
  // mode the code asks for.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(dir.path / "a.json", "x"));
  EXPECT_EQ(mode_of(dir.path / "a.json"), 0600u);

  // Missing folders are made 0700; an existing folder itself is tightened, its parents are not.
  fs::permissions(dir.path, fs::perms(0755));
  ASSERT_TRUE(ensure_private_dir(dir.path / "b" / "c"));
  EXPECT_EQ(mode_of(dir.path / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "b" / "c"), 0700u);
  EXPECT_EQ(mode_of(dir.path), 0755u);
  fs::permissions(dir.path / "b" / "c", fs::perms(0775));
  ASSERT_TRUE(ensure_private_dir(dir.path / "b" / "c"));
  EXPECT_EQ(mode_of(dir.path / "b" / "c"), 0700u);
  put(dir.path / "file", "x");
  // The path exists, so no folder is made, and the final check that it is a folder fails.
  EXPECT_FALSE(ensure_private_dir(dir.path / "file"));

  fs::permissions(dir.path / "file", fs::perms(0644));
  ASSERT_TRUE(make_private(dir.path / "file"));
  // Only the owner's bits are kept: 0644 & 07700 is 0600.
  EXPECT_EQ(mode_of(dir.path / "file"), 0600u);
  EXPECT_TRUE(make_private(dir.path / "missing"));
  ::umask(old_mask);
}

// ".a.tmp-000000" has exactly the minimum of 13 characters, while ".tmp-Ab12Cd" has 11 because no
// target name stands before the marker. The ".bak" name fails since its last six characters
// include a dot.
TEST(FsAtomic, TemporaryNames) {
  const std::pair<const char*, bool> cases[] = {
      {".servers.json.tmp-Ab12Cd", true}, {".a.tmp-000000", true},       {"servers.json.tmp-Ab12Cd", false},
      {".servers.json.tmp-Ab12C", false}, {".servers.json.tmp-Ab12C!", false}, {".tmp-Ab12Cd", false},
      {".servers.json", false},           {".x.tmp-Ab12Cd.bak", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(is_atomic_write_temp_name(name), ours) << name;
}

TEST(FsAtomic, AbandonedTemporaryFilesGoAndLiveOnesStay) {
  TempDir dir;
  // A writer killed after writing its temporary file leaves it behind, target unchanged.
  ASSERT_TRUE(write_file_atomic(dir.path / "a.json", "old"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child only, so the parent's own writes are not interrupted.
    set_atomic_write_observer(die);
    (void)write_file_atomic(dir.path / "a.json", "new");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Proves that the child died in the observer and did not reach _exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) left += is_atomic_write_temp_name(e.path().filename().string());
  ASSERT_EQ(left, 1u);

  // A writer in progress holds its temporary file; the upkeep leaves it. So do other names and folders.
  static size_t removed_meanwhile = 0;
  set_atomic_write_observer([](AtomicWriteStep step, const fs::path& target) {
    // The upkeep runs in the writer's own process and still meets its lock, because flock belongs
    // to the open file and the upkeep opens the file anew.
    if (step == AtomicWriteStep::temp_written) removed_meanwhile = remove_abandoned_temp_files(target.parent_path());
  });
  // The name matches the pattern, so only the check for a regular file spares this folder. The
  // file below has no leading dot and fails on its name.
  fs::create_directory(dir.path / ".b.json.tmp-Folder");
  put(dir.path / "c.tmp-abcdef", "keep");
  ASSERT_TRUE(write_file_atomic(dir.path / "b.json", "live"));
  set_atomic_write_observer(nullptr);
  EXPECT_EQ(removed_meanwhile, 1u) << "only the killed writer's file";
  EXPECT_EQ(read_file(dir.path / "b.json").value(), "live");
  EXPECT_EQ(read_file(dir.path / "a.json").value(), "old");
  EXPECT_EQ(remove_abandoned_temp_files(dir.path), 0u);
  EXPECT_TRUE(fs::is_directory(dir.path / ".b.json.tmp-Folder"));
  EXPECT_TRUE(fs::exists(dir.path / "c.tmp-abcdef"));
}
