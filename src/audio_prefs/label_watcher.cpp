#include "audio_prefs/label_watcher.hpp"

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

void OutputLabelWatcher::run(std::stop_token st) {
  name_current_thread("qm-labels");
  std::mutex wait_m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    std::error_code ec;
    std::optional<std::optional<std::string>> read;
    if (fs::exists(path_, ec)) read = read_output_label_from_file(path_);
    {
      std::lock_guard lock(m_);
      latest_ = std::move(read);
      ++reads_;
    }
    std::unique_lock lock(wait_m);
    cv.wait_for(lock, st, std::chrono::milliseconds(200), [] { return false; });
  }
}

}  // namespace quillamar::audio_prefs
