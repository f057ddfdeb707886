#pragma once
// What the application core needs of the desktop shell: windows by label, emit, posting to the
// GUI thread, native dialogs and the system opener. The Qt implementation lives in shell/; tests
// use a fake. Nothing in src/ includes Qt.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillamar {

// The monitor a window is on, as the shell reports it (logical = physical / scale).
struct MonitorInfo {
  uint32_t width = 0;   // physical pixels
  uint32_t height = 0;  // physical pixels
  double scale = 1.0;
};

// One window, addressed by label. Every operation may be called from any thread: the shell
// marshals it to the GUI thread and waits for it. Errors are the shell's own description.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
  virtual Result<void> set_size(uint32_t logical_width, uint32_t logical_height) = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> close() = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "png"
};

struct OpenDialogOptions {
  std::string title;
  std::vector<DialogFilter> filters;
  bool multiple = false;
  std::optional<std::filesystem::path> default_path;
};

struct SaveDialogOptions {
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_file_name;
  std::optional<std::filesystem::path> default_path;
};

// The application handle handed to command bodies.
class Shell {
 public:
  virtual ~Shell() = default;

  // Package information of the application context.
  virtual std::string app_version() const = 0;
  virtual std::string app_identifier() const = 0;  // "com.quillamar.app"

  // The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Delivers an event to every window; never waits for the page; callable from any thread.
  // A failed emit is dropped silently.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Runs a one-shot task on the GUI thread. False when it could not be posted.
  virtual bool post_to_main(std::function<void()> task) = 0;

  // Native dialogs; block the calling (command) thread until the user answers.
  // nullopt / empty when the user cancelled.
  virtual std::vector<std::filesystem::path> open_file_dialog(const OpenDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save_file_dialog(const SaveDialogOptions& options) = 0;

  // The system's default handler for an address (http, https, mailto, tel only; others refused).
  virtual Result<void> open_url(const std::string& url) = 0;
  // Opens a file with its default program.
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows a file selected in the desktop's file manager.
  virtual Result<void> reveal_in_file_manager(const std::filesystem::path& path) = 0;
};

}  // namespace quillamar
