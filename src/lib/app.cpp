/*
 * Runs the application's start-up and shutdown steps, sizes and focuses the main window, and
 * handles the mute hot key. At start-up the session and the message store are made ready before
 * the window is sized and shown on the main thread. The hot key goes from config.json text through
 * parse_shortcut to a Shortcut, with a default for text that cannot be used. Its presses are
 * counted in an atomic and worked off by one task at a time, which flips the call's mute when
 * there is a call and the global mute otherwise.
 */
#include "lib/app.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "known_folders/known_folders.hpp"
#include "lib/chat_store.hpp"
#include "base/events.hpp"
#include "base/fs_atomic.hpp"
#include "lib/global_mute.hpp"
#include "image_server.hpp"
#include "updater.hpp"
#include "base/json_strict.hpp"
#include "base/runtime.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "session_state/auth_session.hpp"
#include "session_state/native_media.hpp"
#include "webrtc_util/ice_server_cache.hpp"

namespace quillamar {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMain = "main";

// A float to u32 the saturating way: NaN and negatives give 0, too large gives the maximum.
uint32_t saturating_u32(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so both ends are
  // settled before the cast.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

// ---- start-up ---------------------------------------------------------------------------------

void setup_app(std::shared_ptr<Shell> app) {
  restore_auth_session();
  // From here on a sign-in fetches the ICE servers ahead of the first call.
  webrtc_util::enable_ice_server_prefetch(true);
  // The order matters: the cache is preloaded last, so it runs on the store as the repair and the
  // migration have left it.
  repair_store(app);
  (void)migrate_legacy_messages(app);  // a failure does not stop start-up
  preload_message_cache(app);
  // The posted function may run after setup_app has returned, so it holds its own shared_ptr to
  // keep the shell alive.
  std::shared_ptr<Shell> owned = app;
  (void)app->post_to_main([owned] { size_main_window(*owned); });  // not posted: stays hidden
}

// Picks a 4:3 window of about three quarters of the screen, in units divided by the scale. For
// 1920x1080 at scale 1 the two limits are 810 and 1080, so the window is 1080x810. At scale 2 they
// are 540 and 405, which is raised to 650 and gives 867x650.
WindowSize main_window_size(const std::optional<MonitorInfo>& monitor) {
  if (!monitor) return {960, 720};
  const double w = monitor->width, h = monitor->height, s = monitor->scale;
  const double from_height = (h / s) * 0.75;
  // This is the height that a 4:3 window has when it takes three quarters of the screen's width,
  // so it compares directly with from_height.
  const double from_width = (((w / s) * 0.75) * 3) * 0.25;
  double v;
  // std::min gives no useful answer when a side is NaN, as 0/0 would be, so the other side is used
  // alone.
  if (std::isnan(from_height)) v = from_width;
  else if (std::isnan(from_width)) v = from_height;
  else v = std::min(from_height, from_width);
  if (v < 650) v = 650;
  if (v > 1100) v = 1100;
  const uint32_t height = saturating_u32(v);
  // The width follows from the height after it was cut to a whole number, which keeps the ratio: a
  // height of 1100 gives 1467.
  const uint32_t width = saturating_u32(std::round(4.0 * height / 3.0));
  return {width, height};
}

void size_main_window(Shell& app) {
  std::shared_ptr<Window> w = app.window(kMain);
  if (!w) return;
  std::optional<MonitorInfo> monitor;
  // A monitor that cannot be read leaves this empty, and the window gets the fixed 960x720. Size
  // and position are set before showing, so the window does not jump into place, and a failure of
  // either does not keep it hidden.
  if (auto m = w->current_monitor()) monitor = *m;
  const WindowSize size = main_window_size(monitor);
  (void)w->set_size(size.width, size.height);
  (void)w->center();
  (void)w->show();
}

// The arguments and the directory are ignored; a missing main window makes this a no-op.
void focus_main_window(Shell& app, const std::vector<std::string>&, const std::string&) {
  std::shared_ptr<Window> w = app.window(kMain);
  if (!w) return;
  (void)w->set_focus();
  (void)w->unminimize();
  (void)w->show();
}

void shut_down_background_work() {
  image_servers().stop();
  child_reaper().stop();
}

// ---- the mute hot key ---------------------------------------------------------------------------

namespace {

// config.json: {"hotkeys": {"mute": text}}; each record may also be an array holding its field.
// Any refusal gives the default.
std::optional<std::string> config_mute(const StrictJson& doc) {
  // Walks two levels, the section and then its field. {"hotkeys":{"mute":"Ctrl+M"}} and
  // [["Ctrl+M"]] give the same result. The pointers below point into `doc`, so nothing here may
  // outlive it.
  const Json& v = doc.value;
  const Json* hotkeys = nullptr;
  std::vector<std::string> hk_path;
  if (v.is_object()) {
    // A key given twice is refused, because the parsed value alone would not show which of the two
    // was meant.
    if (has_duplicate_at(doc.duplicates, {}, "hotkeys")) return std::nullopt;
    if (auto it = v.find("hotkeys"); it != v.end()) hotkeys = &*it;
    hk_path = {"hotkeys"};
  } else if (v.is_array()) {
    if (v.size() > 1) return std::nullopt;
    if (v.size() == 1) hotkeys = &v[0];
    // Marks the section as an array element, so that the duplicate check for "mute" looks in the
    // right place.
    hk_path = {"[]"};
  } else {
    return std::nullopt;
  }
  // The caller turns this empty text into the default, just as it does for nullopt.
  if (hotkeys == nullptr) return std::string();  // a section whose "mute" is empty
  const Json* mute = nullptr;
  if (hotkeys->is_object()) {
    if (has_duplicate_at(doc.duplicates, hk_path, "mute")) return std::nullopt;
    if (auto it = hotkeys->find("mute"); it != hotkeys->end()) mute = &*it;
  } else if (hotkeys->is_array()) {
    if (hotkeys->size() > 1) return std::nullopt;
    if (hotkeys->size() == 1) mute = &(*hotkeys)[0];
  } else {
    return std::nullopt;
  }
  if (mute == nullptr) return std::string(kDefaultMuteHotkey);
  // A number or null for "mute" is a refusal, unlike an absent key, though both end in the
  // default.
  if (!mute->is_string()) return std::nullopt;
  return mute->get<std::string>();
}

bool absolute_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v == '/';
}

}  // namespace

// Each failure ends in the default: invalid UTF-8, JSON that does not parse, a refused shape or an
// empty text. Whether the text names a real shortcut is left to parse_shortcut.
std::string mute_hotkey_from_config_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(kDefaultMuteHotkey);
  auto doc = parse_json_strict(text);
  if (!doc) return std::string(kDefaultMuteHotkey);
  auto mute = config_mute(*doc);
  if (!mute || mute->empty()) return std::string(kDefaultMuteHotkey);
  return *mute;
}

std::vector<std::string> load_mute_hotkey() {
  const std::vector<std::string> fallback{std::string(kDefaultMuteHotkey)};
  // One absolute path is enough. An unset or relative variable is not accepted as a base for the
  // configuration folder.
  if (!absolute_env("XDG_CONFIG_HOME") && !absolute_env("HOME")) return fallback;
  fs::path path = known_folders::app_roaming() / "config.json";
  std::error_code ec;
  // The error_code form does not throw, so a file that is not there simply gives the default.
  if (!fs::exists(fs::status(path, ec))) return fallback;
  auto text = read_file(path);
  if (!text) return fallback;
  return {mute_hotkey_from_config_text(*text)};
}

namespace {

// Expects lower-case text and returns the one spelling used for the key, so that "esc" and
// "escape" both become "Escape".
std::optional<std::string> key_name(std::string_view lower) {
  if (lower.size() == 1) {
    char c = lower[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return std::string(1, c);
  }
  // "keym" is reduced to "m" and becomes "M". The length check leaves one character, so the
  // recursion goes one level deep.
  if (lower.size() == 4 && lower.starts_with("key")) return key_name(lower.substr(3));
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9')
    return std::string(1, lower[5]);
  // Accepts f1 to f24 without a leading zero: "f12" gives "F12", while "f0", "f05" and "f25" give
  // nothing. Returning at once loses no key, as no name in the table below starts with f.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && lower[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"space", "Space"},       {"enter", "Enter"},         {"return", "Enter"},           {"tab", "Tab"},
      {"escape", "Escape"},     {"esc", "Escape"},          {"backspace", "Backspace"},    {"delete", "Delete"},
      {"del", "Delete"},        {"insert", "Insert"},       {"home", "Home"},              {"end", "End"},
      {"pageup", "PageUp"},     {"pagedown", "PageDown"},   {"up", "Up"},                  {"arrowup", "Up"},
      {"down", "Down"},         {"arrowdown", "Down"},      {"left", "Left"},              {"arrowleft", "Left"},
      {"right", "Right"},       {"arrowright", "Right"},    {"minus", "Minus"},            {"-", "Minus"},
      {"equal", "Equal"},       {"=", "Equal"},             {"comma", "Comma"},            {",", "Comma"},
      {"period", "Period"},     {".", "Period"},            {"slash", "Slash"},            {"/", "Slash"},
      {"semicolon", "Semicolon"}, {";", "Semicolon"},       {"quote", "Quote"},            {"'", "Quote"},
      {"backquote", "Backquote"}, {"`", "Backquote"},       {"bracketleft", "BracketLeft"}, {"[", "BracketLeft"},
      {"bracketright", "BracketRight"}, {"]", "BracketRight"}, {"backslash", "Backslash"}, {"\\", "Backslash"},
  };
  for (const auto& [name, canonical] : kNamed)
    if (lower == name) return std::string(canonical);
  return std::nullopt;
}

// Sets the modifier named `lower`; false when it names none.
bool apply_modifier(Shortcut& s, std::string_view lower) {
  if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") s.ctrl = true;
  else if (lower == "shift") s.shift = true;
  else if (lower == "alt" || lower == "option") s.alt = true;
  else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") s.super = true;
  else return false;
  return true;
}

}  // namespace

// Splits at each plus sign, so " Ctrl + Shift+M" becomes ctrl, shift and m. An empty part refuses
// the whole text, which means that "Ctrl++" is no shortcut and the plus key has to go without a
// name.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // After the last plus sign `plus` is npos and the count is huge; substr cuts it to the end of
    // the text.
    std::string part = ascii_lower(trim_unicode_ws(text.substr(start, plus - start)));
    if (part.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut s;
  // The last part is left out because it has to be the key. A text with a single part skips the
  // loop and gives a key without modifiers.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!apply_modifier(s, parts[i])) return std::nullopt;  // modifiers first, one key at the end
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  s.key = std::move(*key);
  return s;
}

// Texts that do not parse are dropped, so the result can be shorter than the input, or empty.
std::vector<Shortcut> parse_shortcuts(const std::vector<std::string>& texts) {
  std::vector<Shortcut> out;
  for (const auto& t : texts)
    if (auto s = parse_shortcut(t)) out.push_back(std::move(*s));
  return out;
}

boost::asio::awaitable<void> toggle_mute_hotkey(Shell* app) {
  // The call's lock is taken twice in sequence, never nested, and not held while emitting.
  if (!co_await native_media::call_present()) {
    bool muted = toggle_mute(*GLOBAL_MUTE());
    app->emit(events::kVoiceMuteChanged, Json{{"muted", muted}});
    co_return;
  }
  // Without a value no event goes out, and the global mute is left alone too.
  if (auto muted = co_await native_media::toggle_call_mute())
    app->emit(events::kCallMuteChanged, Json{{"muted", *muted}});
}

namespace {

// Presses not yet handled. The first press starts one task that handles them one after another,
// so that two quick presses flip twice and in order, while the GUI thread never waits for a call
// that holds its lock (a call set-up can take long).
std::atomic<int> g_pending_presses{0};

// The counter goes down after the toggle, so it stays above zero while one is running and a new
// press joins this task. With two presses pending, fetch_sub returns 2 and the loop goes on, then
// 1 and it ends.
boost::asio::awaitable<void> handle_mute_presses(std::shared_ptr<Shell> app) {
  do {
    co_await toggle_mute_hotkey(app.get());
  } while (g_pending_presses.fetch_sub(1) > 1);
}

}  // namespace

void on_mute_hotkey(std::shared_ptr<Shell> app, const Shortcut&, ShortcutState state) {
  // Releasing the key is ignored, otherwise one press would flip the mute twice.
  if (state != ShortcutState::Pressed || !app) return;
  // Only the press that finds the counter at 0 starts a task; the others just add to the count.
  if (g_pending_presses.fetch_add(1) == 0) spawn(runtime_executor(), handle_mute_presses(std::move(app)), "quillamar_lib::app");
}

}  // namespace quillamar
