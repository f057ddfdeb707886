/*
 * Tests that log sinks can be swapped under existing loggers, and that log files stay private
 * through creation, rotation and reopening. The swap tests change the process-wide sink list and
 * leave it empty, so later log lines go nowhere until sinks are set again. The file test builds
 * its own logger around the sink and leaves that list alone.
 */
#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace fs = std::filesystem;
using namespace quillamar;

namespace {
// A failed stat leaves the zeroed struct, so a missing file reads as mode 0 and fails the
// comparisons with 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Keeps the text of every line it gets, as a test's log capture does.
struct Lines : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> got;
  // Copies under the mutex that base_sink holds around sink_it_, since writers may still be
  // logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mutex_);
    return got;
  }
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the caller's buffer, so the text is copied. It is the bare
    // message without the pattern, which lets tests compare whole lines.
    got.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};
}  // namespace

// A sink installed after a logger was made writes that logger's lines in the log's own pattern.
TEST(Log, SinksSetLaterFormatLinesInTheLogsPattern) {
  auto lg = logger("quillamar_lib::log_test_late");
  // The second round installs a new sink after the list was emptied, so the pattern must outlive a
  // time with no targets.
  for (int round = 0; round < 2; ++round) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    set_log_sinks({ring});
    lg->warn("[log] late {}", round);
    set_log_sinks({});
    const auto got = ring->last_formatted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("][quillamar_lib::log_test_late][warning] [log] late " + std::to_string(round)), std::string::npos)
        << got[0];
    EXPECT_EQ(got[0].front(), '[') << got[0];
  }
}

// Tests install and remove captures while threads they started still log.
TEST(Log, SinksChangeWhileOtherThreadsLog) {
  const std::array lgs{logger("quillamar_lib::log_test_a"), logger("quillamar_lib::log_test_b"),
                       logger("quillamar_lib::log_test_c")};
  set_log_sinks({});
  std::atomic<bool> stop{false};
  // Declared after the stop flag and the loggers, so the threads are joined before what they use
  // is destroyed.
  std::vector<std::jthread> writers;
  for (std::size_t t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      // Writer 1 goes through loggers b, c, a and so on, so the threads keep sharing loggers.
      for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        lgs[(t + i) % lgs.size()]->info("[log] writer {} line {}", t, i);
    });
  for (int round = 0; round < 100; ++round) {
    auto capture = std::make_shared<Lines>();
    set_log_sinks({capture});
    for (auto& lg : lgs) lg->info("[log] installed {}", round);
    set_log_sinks({});
    const std::size_t at_removal = capture->snapshot().size();
    for (auto& lg : lgs) lg->info("[log] removed {}", round);
    const auto got = capture->snapshot();
    EXPECT_EQ(std::count(got.begin(), got.end(), "[log] installed " + std::to_string(round)), 3) << round;
    // Nothing once the removal returned: neither the lines above nor any writer's.
    EXPECT_EQ(got.size(), at_removal) << round;
  }
  // Must come before the scope ends: the jthread destructors join, and the writers loop until they
  // see this flag.
  stop = true;
}

TEST(Log, FileIsPrivateFromCreationAndAfterRotation) {
  const fs::path root = fs::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Under this mask a plainly created file would be 0644, so a 0600 result cannot come from a
  // strict inherited umask.
  const mode_t old_mask = ::umask(022);
  {
    auto sink = private_rotating_file_sink(root / "local" / "logs", "app.log", 200, 1);
    EXPECT_EQ(mode_of(root / "local"), 0700u);
    EXPECT_EQ(mode_of(root / "local" / "logs"), 0700u);
    EXPECT_EQ(mode_of(root / "local" / "logs" / "app.log"), 0600u);
    spdlog::logger lg("log_test", sink);
    // Each message has at least 43 bytes, so 20 lines pass the 200-byte limit several times.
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
    // Creating with mode 0600 does not change a file that exists, so this relies on the sink
    // tightening what it finds in the folder.
    auto sink = private_rotating_file_sink(root / "local" / "logs", "app.log", 200, 1);
    EXPECT_EQ(mode_of(root / "local" / "logs"), 0700u);
    for (const char* name : {"app.log", "app.1.log"}) EXPECT_EQ(mode_of(root / "local" / "logs" / name), 0600u) << name;
  }
  std::ofstream(root / "blocked") << "a file where the folder should be";
  EXPECT_THROW(private_rotating_file_sink(root / "blocked" / "logs", "app.log", 200, 1), spdlog::spdlog_ex);
  ::umask(old_mask);
  fs::remove_all(root);
}
