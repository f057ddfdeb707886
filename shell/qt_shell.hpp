#pragma once
// quillamar::Shell and quillamar::Window on Qt. Any thread may call them: window operations and
// dialogs are carried out on the GUI thread while the caller waits; emit never waits.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/shell.hpp"
#include "shell/app_context.hpp"

#include <QWidget>

namespace quillamar::shell {

class Bridge;

inline bool on_gui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs `fn` on the GUI thread and waits for its value; runs it at once when already there.
// Once the event loop has ended nothing runs any more and the caller gets `fallback`.
template <class F, class R = std::invoke_result_t<F>>
R on_gui(F fn, R fallback) {
  auto* app = QCoreApplication::instance();
  if (!app) return fallback;
  if (on_gui_thread()) return fn();
  R out = fallback;
  bool posted = QMetaObject::invokeMethod(app, [&] { out = fn(); }, Qt::BlockingQueuedConnection);
  return posted ? out : fallback;
}

class QtWindow final : public Window {
 public:
  QtWindow(std::string label, QWidget* widget) : label_(std::move(label)), widget_(widget) {}
  std::string label() const override { return label_; }
  Result<std::optional<MonitorInfo>> current_monitor() override;
  Result<void> set_size(uint32_t w, uint32_t h) override;
  Result<void> center() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> minimize() override;
  Result<bool> is_maximized() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> close() override;

  // For the shell's own plugin commands (GUI thread).
  Result<void> toggle_maximize();
  Result<void> start_dragging();

 private:
  Result<void> with_widget(const std::function<void(QWidget&)>& op);
  std::string label_;
  QPointer<QWidget> widget_;
};

class QtShell final : public Shell, public std::enable_shared_from_this<QtShell> {
 public:
  explicit QtShell(const AppContext& ctx) : ctx_(ctx) {}

  // Wiring done by run() on the GUI thread before the event loop starts.
  void set_main_window(QWidget* widget);
  void set_bridge(Bridge* bridge);
  // Called when the event loop ends, so late callers stop waiting on a GUI that is gone.
  void shut_down();

  const AppContext& context() const { return ctx_; }

  std::string app_version() const override { return ctx_.version; }
  std::string app_identifier() const override { return ctx_.identifier; }
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<QtWindow> main_window();
  void emit(std::string_view event, const Json& payload) override;
  bool post_to_main(std::function<void()> task) override;
  std::vector<std::filesystem::path> open_file_dialog(const OpenDialogOptions& options) override;
  std::optional<std::filesystem::path> save_file_dialog(const SaveDialogOptions& options) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_in_file_manager(const std::filesystem::path& path) override;

 private:
  const AppContext& ctx_;
  std::shared_ptr<QtWindow> main_;
  std::atomic<Bridge*> bridge_{nullptr};  // set once on the GUI thread, read by emitters anywhere; never freed
  std::atomic<bool> down_{false};
};

}  // namespace quillamar::shell
