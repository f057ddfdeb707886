#pragma once
// One watcher of audio_prefs.json per file for the whole process: a thread reads the output label
// every 200 ms while any output stream wants it, so the number of open streams does not multiply
// the file reads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillamar::audio_prefs {

class OutputLabelWatcher {
 public:
  // The watcher of `path`, shared with every other user of the same path while any holds it.
  static std::shared_ptr<OutputLabelWatcher> shared(const std::filesystem::path& path);

  explicit OutputLabelWatcher(std::filesystem::path path);
  ~OutputLabelWatcher();  // stops and joins the thread
  OutputLabelWatcher(const OutputLabelWatcher&) = delete;
  OutputLabelWatcher& operator=(const OutputLabelWatcher&) = delete;

  // The last read: nullopt when the file was missing or not usable, else its label (if any).
  std::optional<std::optional<std::string>> latest() const;
  uint64_t reads() const;
  struct Snapshot {
    std::optional<std::optional<std::string>> latest;
    uint64_t reads = 0;  // the number of reads finished when `latest` was taken
  };
  Snapshot snapshot() const;

 private:
  void run(std::stop_token st);
  const std::filesystem::path path_;
  mutable std::mutex m_;
  std::optional<std::optional<std::string>> latest_;
  uint64_t reads_ = 0;
  std::jthread thread_;
};

}  // namespace quillamar::audio_prefs
