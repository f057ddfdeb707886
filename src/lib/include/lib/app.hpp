#pragma once
// Start-up logic the desktop shell calls: the setup hook, main-window sizing, the second-launch
// callback and the global mute hot key. Qt-free; the shell wires these into its own event loop.
//
// Who runs what: setup_app, size_main_window, focus_main_window and the hot key run on the GUI
// thread and never wait for a lock or the network (what needs either is posted to the workers);
// synchronous commands run one at a time on the command thread, asynchronous ones on the runtime
// workers. The shell owns the Shell object; shutdown runs once on the main thread after the event
// loop has ended, before the pools are joined.
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/shell.hpp"

namespace quillamar {

// ---- start-up ---------------------------------------------------------------------------------

// The setup hook; runs once on the GUI thread when the event loop starts. Restores the signed-in
// session, runs the chat-store upkeep (legacy-message migration, message-cache preload), then posts
// `size_main_window` to the GUI thread. Never fails.
void setup_app(std::shared_ptr<Shell> app);

// Sizes the window "main" from its monitor, centres it and shows it. Each failure is discarded and
// the next operation is still sent; no window "main" means nothing is done.
void size_main_window(Shell& app);

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// The sizing rule alone: 75 % of the logical monitor height, at most what a 4:3 window of 75 % of
// the logical width needs, clamped to 650..1100, width 4/3 of the height; 960 x 720 without a monitor.
WindowSize main_window_size(const std::optional<MonitorInfo>& monitor);

// Called on the GUI thread of the running instance when the program is launched again: focus,
// unminimise, show "main" (failures discarded). The arguments and working directory are unused.
void focus_main_window(Shell& app, const std::vector<std::string>& args, const std::string& cwd);

// The shutdown path, once the event loop has ended: closes the image servers still waiting and
// stops reaping started programs, joining their threads. Returns promptly; nothing more starts.
void shut_down_background_work();

// ---- the global mute hot key ------------------------------------------------------------------

// One parsed shortcut. `key` is canonical: "A".."Z", "0".."9", "F1".."F24", or one of "Space",
// "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
// "Up", "Down", "Left", "Right", "Minus", "Equal", "Comma", "Period", "Slash", "Semicolon",
// "Quote", "Backquote", "BracketLeft", "BracketRight", "Backslash".
struct Shortcut {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

inline constexpr std::string_view kDefaultMuteHotkey = "ctrl+shift+m";

// Exactly one shortcut text: hotkeys.mute of config.json in the roaming data folder, else the
// default "ctrl+shift+m". Read once at start; never logs.
std::vector<std::string> load_mute_hotkey();
// Same rules on a given config.json text (for tests and the shell's diagnostics).
std::string mute_hotkey_from_config_text(std::string_view text);

// The texts that are valid shortcut texts, in order; invalid ones are dropped silently.
std::vector<Shortcut> parse_shortcuts(const std::vector<std::string>& texts);
std::optional<Shortcut> parse_shortcut(std::string_view text);

// The hot-key handler (GUI thread): a press hands `toggle_mute_hotkey` to the runtime and returns
// at once; presses are handled one after another in the order they came. A release does nothing.
void on_mute_hotkey(std::shared_ptr<Shell> app, const Shortcut& shortcut, ShortcutState state);

// During a direct call flips the call's own mute flag and emits "call-mute-changed"; otherwise
// flips GLOBAL_MUTE and emits "voice-mute-changed".
boost::asio::awaitable<void> toggle_mute_hotkey(Shell* app);

}  // namespace quillamar
