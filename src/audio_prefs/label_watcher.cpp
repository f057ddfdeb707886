#include "audio_prefs/label_watcher.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <map>

#include "base/runtime.hpp"
#include "audio_prefs/audio_prefs.hpp"

namespace quillamar::audio_prefs {
namespace fs = std::filesystem;

std::shared_ptr<OutputLabelWatcher> OutputLabelWatcher::shared(const fs::path& path) {
  static std::mutex m;
  static std::map<fs::path, std::weak_ptr<OutputLabelWatcher>> watchers;
  std::lock_guard lock(m);
  auto& slot = watchers[path];
  if (auto w = slot.lock()) return w;
  auto w = std::make_shared<OutputLabelWatcher>(path);
  slot = w;
  return w;
}

OutputLabelWatcher::OutputLabelWatcher(fs::path path) : path_(std::move(path)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

OutputLabelWatcher::~OutputLabelWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::optional<std::string>> OutputLabelWatcher::latest() const {
  std::lock_guard lock(m_);
  return latest_;
}

OutputLabelWatcher::Snapshot OutputLabelWatcher::snapshot() const {
  std::lock_guard lock(m_);
  return {latest_, reads_};
}

uint64_t OutputLabelWatcher::reads() const {
  std::lock_guard lock(m_);
  return reads_;
}

namespace {

// What tells one version of the file from the next without reading it.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileVersion> version_of(const fs::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return std::nullopt;
  return FileVersion{s.st_dev, s.st_ino, s.st_size, s.st_mtim};
}

}  // namespace

void OutputLabelWatcher::run(std::stop_token st) {
  name_current_thread("qm-labels");
  std::mutex wait_m;
  std::condition_variable_any cv;
  // The file is parsed again only when it changed: a playing call looks at it five times a second
  // for as long as it lasts, and the page rewrites it only when the user changes a setting.
  std::optional<FileVersion> parsed;
  std::optional<std::optional<std::string>> read;
  while (!st.stop_requested()) {
    const auto now = version_of(path_);
    if (!now) {
      read.reset();
      parsed.reset();
    } else if (!parsed || !(*now == *parsed)) {
      read = read_output_label_from_file(path_);
      // A version that changed while it was read is parsed again at the next look.
      const auto after = version_of(path_);
      parsed = after && *after == *now ? now : std::nullopt;
    }
    {
      std::lock_guard lock(m_);
      latest_ = read;
      ++reads_;
    }
    std::unique_lock lock(wait_m);
    cv.wait_for(lock, st, std::chrono::milliseconds(200), [] { return false; });
  }
}

}  // namespace quillamar::audio_prefs
