#pragma once
// Helpers shared by the call-audio tests: captured log lines, a scratch folder, scoped variables.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"
#include "thread_priority/realtime.hpp"

namespace quillamar::audio_test {

// Tests call device callbacks on their own threads: those must not become real-time threads on
// a shared machine. Installed once per test program; thread-priority tests install their own.
inline const bool kNoRealtimeInTests = [] {
  realtime::set_backend(realtime::Backend{[] { return std::optional<realtime::Registration>{}; },
                                          [](const realtime::Registration&) {}, [] { return false; }});
  return true;
}();

// Polls a condition that another thread makes true; false only after a generous 10 s.
template <class C>
bool eventually(C cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { set_log_sinks({sink_}); }
  ~LogCapture() { set_log_sinks({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(sink_->m);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    mutable std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(m);
      lines.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillamar-audio-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillamar::audio_test
