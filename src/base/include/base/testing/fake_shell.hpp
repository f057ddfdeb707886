/*
 * Stands in for the desktop shell with no GUI behind it: window operations and shell requests are
 * appended to in-memory lists, which a test reads back as copies. Tasks meant for the GUI thread
 * wait in a queue until the test calls run_posted(). Each class guards its recorded lists with its
 * own mutex. The public setup fields are read without that lock, so set them before other threads
 * use the object.
 */
#pragma once
// A Shell and Window for tests: records every call, answers what the test sets up. Thread-safe
// where the real shell is called from several threads (emit, post_to_main).
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/shell.hpp"

namespace quillamar::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  // Set up by the test.
  Result<std::optional<MonitorInfo>> monitor = std::optional<MonitorInfo>{};
  // Matched against the bare operation name, not the logged text: "set_size" fails a call logged
  // as "set_size 1080x810". An entry "current_monitor" has no effect; put an error in `monitor`
  // instead.
  std::set<std::string> failing;  // operation names that answer an error ("set_size", "center", ...)
  bool maximized = false;

  // What happened, in order: "set_size 1080x810", "center", "show", ...
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::string label() const override { return label_; }
  Result<std::optional<MonitorInfo>> current_monitor() override {
    record("current_monitor");
    return monitor;
  }
  Result<void> set_size(uint32_t w, uint32_t h) override {
    return op("set_size", "set_size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Result<void> center() override { return op("center"); }
  Result<void> show() override { return op("show"); }
  Result<void> hide() override { return op("hide"); }
  Result<void> set_focus() override { return op("set_focus"); }
  Result<void> unminimize() override { return op("unminimize"); }
  Result<void> minimize() override { return op("minimize"); }
  Result<bool> is_maximized() override {
    if (auto r = op("is_maximized"); !r) return fail(r.error());
    return maximized;
  }
  Result<void> maximize() override {
    auto r = op("maximize");
    // The state changes on success alone, so after a refused maximize() is_maximized() still
    // answers the earlier value.
    if (r) maximized = true;
    return r;
  }
  Result<void> unmaximize() override {
    auto r = op("unmaximize");
    if (r) maximized = false;
    return r;
  }
  Result<void> close() override { return op("close"); }

 private:
  void record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Logs before looking in `failing`, so a refused call still appears in calls(). An empty `entry`
  // means the name itself is logged.
  Result<void> op(const std::string& name, std::string entry = {}) {
    record(entry.empty() ? name : std::move(entry));
    if (failing.count(name)) return fail("fake " + name + " failed");
    return {};
  }
  std::string label_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeShell : public Shell {
 public:
  std::string version = "0.4.68";
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");  // null: no window
  bool post_fails = false;
  // Answered after the address is recorded, so opened_urls() also holds addresses whose opening
  // failed.
  Result<void> open_url_result = {};
  Result<void> reveal_result = {};

  struct Emitted {
    std::string event;
    Json payload;
  };
  std::vector<Emitted> emitted() const {
    std::lock_guard lk(mu_);
    return emitted_;
  }
  void clear_emitted() {
    std::lock_guard lk(mu_);
    emitted_.clear();
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lk(mu_);
    return opened_urls_;
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lk(mu_);
    return revealed_;
  }
  // Runs the tasks posted to the "GUI thread" so far; answers how many ran.
  size_t run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(mu_);
      // Swapped out under the lock but run without it: a task may call emit() or post_to_main(),
      // which take the same non-recursive mutex. What a task posts waits for the next call: if one
      // of two tasks posts a third, this answers 2 and leaves one queued.
      tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }

  std::string app_version() const override { return version; }
  std::string app_identifier() const override { return "com.quillamar.app"; }
  std::shared_ptr<Window> window(std::string_view label) override {
    // Shares ownership, so a window already handed out survives a test resetting `main`.
    if (main && label == main->label()) return main;
    return nullptr;
  }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lk(mu_);
    emitted_.push_back({std::string(event), payload});
  }
  bool post_to_main(std::function<void()> task) override {
    // A refused task is dropped, so run_posted() will not run it later.
    if (post_fails) return false;
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(task));
    return true;
  }
  // Both file dialogs answer at once as if the user had cancelled, and leave no record.
  std::vector<std::filesystem::path> open_file_dialog(const OpenDialogOptions&) override { return {}; }
  std::optional<std::filesystem::path> save_file_dialog(const SaveDialogOptions&) override { return std::nullopt; }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    opened_urls_.push_back(url);
    return open_url_result;
  }
  Result<void> open_path(const std::filesystem::path&) override { return {}; }
  Result<void> reveal_in_file_manager(const std::filesystem::path& p) override {
    std::lock_guard lk(mu_);
    revealed_.push_back(p);
    return reveal_result;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> revealed_;
};

}  // namespace quillamar::testing
