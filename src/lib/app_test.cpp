/*
 * Exercises the start-up and mute-hotkey helpers against a FakeShell that records window calls,
 * posted tasks and emitted events. The sizing, config and shortcut tests are tables of input and
 * wanted result. The hotkey test is asynchronous: presses return at once and are handled on the
 * runtime, so it polls for recorded events or counters before checking them. The auth session, the
 * global mute flag and the media hooks are shared by the whole process, so the tests that touch
 * them put them into a known state first.
 */
#include "lib/app.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "lib/global_mute.hpp"
#include "base/testing/fake_shell.hpp"
#include "base/testing/temp_home.hpp"
#include "session_state/auth_session.hpp"
#include "session_state/native_media.hpp"

namespace quillamar {
namespace {

using testing::FakeShell;
using testing::TempHome;

// The wanted sizes are 4:3, with a height near three quarters of the monitor's logical height,
// held between 650 and 1100. 2560x1440 at 1.5 has a logical height of 960, which gives 720 and a
// width of 960. 3840x2160 at 1.0 would give 1620 and is cut to 1100. 800x2000 gets the minimum
// although three quarters of its height is 1500, so the width limits the result too.
TEST(MainWindowSize, FromTheMonitor) {
  struct Case {
    uint32_t w, h;
    double scale;
    WindowSize want;
  } cases[] = {
      {1920, 1080, 1.0, {1080, 810}},   {2560, 1440, 1.5, {960, 720}},  {3840, 2160, 1.5, {1440, 1080}},
      {3840, 2160, 1.0, {1467, 1100}},  {1366, 768, 1.0, {867, 650}},   {1920, 1080, 1.25, {867, 650}},
      {1600, 900, 1.0, {900, 675}},     {3440, 1440, 1.0, {1440, 1080}}, {800, 2000, 1.0, {867, 650}},
      {0, 0, 0.0, {0, 0}},  // 0/0: no number at all; the saturating conversion gives 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_window_size(MonitorInfo{c.w, c.h, c.scale}), c.want) << c.w << "x" << c.h << "@" << c.scale;
  // With no monitor at all a fixed size is used instead of a computed one.
  EXPECT_EQ(main_window_size(std::nullopt), (WindowSize{960, 720}));
}

TEST(SizeMainWindow, SizesCentresShowsAndGoesOnAfterFailures) {
  FakeShell shell;
  shell.main->monitor = std::optional<MonitorInfo>(MonitorInfo{1920, 1080, 1.0});
  // Both calls are still recorded when they fail, so the list below proves that a failed step does
  // not keep the window from being shown.
  shell.main->failing = {"set_size", "center"};
  size_main_window(shell);
  EXPECT_EQ(shell.main->calls(),
            (std::vector<std::string>{"current_monitor", "set_size 1080x810", "center", "show"}));

  FakeShell failing_monitor;
  // A failed monitor query must lead to the same size as having no monitor. Entry 0 is the query
  // itself, so the size is entry 1.
  failing_monitor.main->monitor = fail("no monitor query");
  size_main_window(failing_monitor);
  EXPECT_EQ(failing_monitor.main->calls().at(1), "set_size 960x720");

  FakeShell no_window;
  no_window.main = nullptr;
  size_main_window(no_window);  // nothing to do, nothing fails
}

// Focusing is made to fail, and the two later calls must still follow in this order.
TEST(FocusMainWindow, FocusUnminimiseShowInOrder) {
  FakeShell shell;
  shell.main->failing = {"set_focus"};
  focus_main_window(shell, {"--x"}, "/tmp");
  EXPECT_EQ(shell.main->calls(), (std::vector<std::string>{"set_focus", "unminimize", "show"}));
}

TEST(SetupApp, RestoresSessionThenPostsTheSizing) {
  TempHome home;
  // The session lives in process-wide state, so it is cleared here and again at the end to keep
  // this test apart from others.
  reset_auth_session_for_testing();
  ASSERT_TRUE(save_auth_session({"tok", "https://a.example", Json::object()}));
  auto shell = std::make_shared<FakeShell>();
  setup_app(shell);
  ASSERT_TRUE(auth_session_snapshot().has_value());
  EXPECT_EQ(auth_session_snapshot()->token, "tok");
  EXPECT_TRUE(shell->main->calls().empty()) << "the hook itself does not size the window";
  // Exactly one task was posted by the hook. Running it by hand shows that the sizing happens in
  // that task and ends with the window shown.
  EXPECT_EQ(shell->run_posted(), 1u);
  EXPECT_EQ(shell->main->calls().back(), "show");

  auto unposted = std::make_shared<FakeShell>();
  unposted->post_fails = true;
  setup_app(unposted);  // the window stays hidden, the hook still succeeds
  EXPECT_TRUE(unposted->main->calls().empty());
  reset_auth_session_for_testing();
}

// Text that is not valid JSON, a wrong type, or a field repeated inside a known record gives the
// default. An empty shortcut also counts as unset, but a blank one is kept. Records may be written
// as arrays by position, so [["ctrl+l"]] reads as the first field of the first field.
TEST(MuteHotkeyConfig, ShortcutTextFromConfigJson) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"hotkeys":{"mute":"alt+f9"}})", "alt+f9"},
      {R"({})", "ctrl+shift+m"},
      {R"({"hotkeys":{}})", "ctrl+shift+m"},
      {R"({"hotkeys":{"mute":""}})", "ctrl+shift+m"},
      {R"({"hotkeys":{"mute":5}})", "ctrl+shift+m"},
      {R"({"hotkeys":{"mute":"ctrl+"}})", "ctrl+"},  // kept as stored; parsing drops it later
      {R"({"hotkeys":{"mute":"   "}})", "   "},
      {R"({"theme":[1,{"x":2}],"hotkeys":{"other":true,"mute":"ctrl+k"}})", "ctrl+k"},
      {R"({"hotkeys":{"mute":"a","mute":"b"}})", "ctrl+shift+m"},
      {R"({"hotkeys":{"mute":"a"},"hotkeys":{"mute":"b"}})", "ctrl+shift+m"},
      {R"({"x":{"mute":1,"mute":2},"hotkeys":{"mute":"ctrl+j"}})", "ctrl+j"},  // unknown record: skipped
      {R"([["ctrl+l"]])", "ctrl+l"},
      {R"([{"mute":"ctrl+p"}])", "ctrl+p"},
      {R"([])", "ctrl+shift+m"},
      {R"([[]])", "ctrl+shift+m"},
      {R"("ctrl+q")", "ctrl+shift+m"},
      {R"({"hotkeys":null})", "ctrl+shift+m"},
      {R"({"hotkeys":{"mute":"ctrl+m"}} x)", "ctrl+shift+m"},
      {"{\"hotkeys\":{\"mute\":\"\xff\"}}", "ctrl+shift+m"},
      {"", "ctrl+shift+m"},
  };
  for (const auto& c : cases) EXPECT_EQ(mute_hotkey_from_config_text(c.text), c.want) << c.text;
}

TEST(MuteHotkeyConfig, LoadReadsTheRoamingFolder) {
  TempHome home;
  EXPECT_EQ(load_mute_hotkey(), std::vector<std::string>{"ctrl+shift+m"});
  std::filesystem::create_directories(home.app_roaming());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(home.app_roaming() / "config.json") << R"({"hotkeys":{"mute":"Ctrl+Alt+M"}})";
  EXPECT_EQ(load_mute_hotkey(), std::vector<std::string>{"Ctrl+Alt+M"});
}

// The flags in Shortcut stand for ctrl, shift, alt and super, in that order. Modifiers come first
// and exactly one key ends the text: "m+ctrl", "ctrl+m+k" and "ctrl+shift" all fail. Case and
// spaces around the parts do not matter.
TEST(ParseShortcuts, ValidTextsOnlyInOrder) {
  struct Case {
    const char* text;
    std::optional<Shortcut> want;
  } cases[] = {
      {"ctrl+shift+m", Shortcut{true, true, false, false, "M"}},
      {" CTRL + Shift + M ", Shortcut{true, true, false, false, "M"}},
      {"alt+F9", Shortcut{false, false, true, false, "F9"}},
      {"super+space", Shortcut{false, false, false, true, "Space"}},
      {"m", Shortcut{false, false, false, false, "M"}},
      {"control+KeyM", Shortcut{true, false, false, false, "M"}},
      {"ctrl+", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"ctrl+shift", std::nullopt},
      {"m+ctrl", std::nullopt},
      {"ctrl+m+k", std::nullopt},
      {"hyper+m", std::nullopt},
      {"ctrl+f25", std::nullopt},
      {"ctrl+f0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shortcut(c.text), c.want) << "'" << c.text << "'";
  // Texts that do not parse are dropped without failing the list, and the rest keep their order.
  auto list = parse_shortcuts({"bad+", "ctrl+a", "x+y", "shift+1"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "A");
  EXPECT_EQ(list[1].key, "1");
}

// A stand-in call record for the hook seam.
std::atomic<bool> g_call_present{false};
// Atomic, like the other flags here, because the test thread and the coroutines on the runtime
// both use them.
std::atomic<bool> g_call_muted{false};
// Lets fake_present still report a call while fake_toggle finds none, which imitates a call ending
// between the two.
std::atomic<bool> g_call_ends_before_toggle{false};
// While set, the presence check waits, as it does behind a call set-up that holds the call's lock.
std::atomic<bool> g_call_lock_held{false};
boost::asio::awaitable<Json> fake_state() { co_return Json::object(); }
// Waits on a 2 ms timer in a loop, which suspends the coroutine rather than blocking a runtime
// thread.
boost::asio::awaitable<bool> fake_present() {
  while (g_call_lock_held.load()) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return g_call_present.load();
}
std::atomic<int> g_toggle_calls{0};
// Counts the attempt before deciding anything, so that a test can observe a toggle that changes
// nothing. An empty result means there was no call to toggle.
boost::asio::awaitable<std::optional<bool>> fake_toggle() {
  g_toggle_calls.fetch_add(1);
  if (g_call_ends_before_toggle.load() || !g_call_present.load()) co_return std::nullopt;
  g_call_muted = !g_call_muted.load();
  co_return g_call_muted.load();
}

// Until `n` events were emitted (the presses are handled on the runtime), at most 10 s.
bool emitted_count_reaches(const FakeShell& shell, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.emitted().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MuteHotkey, FlipsGlobalMuteOrTheCallsFlagInOrderAndTellsThePage) {
  native_media::reset_hooks_for_testing();
  GLOBAL_MUTE()->store(false);
  auto shell = std::make_shared<FakeShell>();
  Shortcut sc{true, true, false, false, "M"};
  on_mute_hotkey(shell, sc, ShortcutState::Pressed);
  on_mute_hotkey(shell, sc, ShortcutState::Released);
  on_mute_hotkey(shell, sc, ShortcutState::Pressed);
  ASSERT_TRUE(emitted_count_reaches(*shell, 2));
  auto ev = shell->emitted();
  EXPECT_EQ(ev[0].event, "voice-mute-changed");
  EXPECT_EQ(ev[0].payload, (Json{{"muted", true}}));
  EXPECT_EQ(ev[1].payload, (Json{{"muted", false}}));
  EXPECT_EQ(shell->emitted().size(), 2u) << "a release does nothing";
  shell->clear_emitted();

  native_media::install_call_hooks({&fake_state, &fake_present, &fake_toggle});
  g_call_present = true;
  on_mute_hotkey(shell, sc, ShortcutState::Pressed);
  ASSERT_TRUE(emitted_count_reaches(*shell, 1));
  ev = shell->emitted();
  EXPECT_EQ(ev[0].event, "call-mute-changed");
  EXPECT_EQ(ev[0].payload, (Json{{"muted", true}}));
  EXPECT_FALSE(GLOBAL_MUTE()->load()) << "the voice flag is left alone during a call";
  shell->clear_emitted();

  g_call_ends_before_toggle = true;  // the call ends between the test and the toggle
  const int toggles = g_toggle_calls.load();
  on_mute_hotkey(shell, sc, ShortcutState::Pressed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // No event is expected from this press, so the toggle counter is the only sign that it was
  // handled.
  while (g_toggle_calls.load() == toggles && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(g_toggle_calls.load(), toggles);
  EXPECT_TRUE(shell->emitted().empty());
  EXPECT_FALSE(GLOBAL_MUTE()->load());
  g_call_ends_before_toggle = false;
  shell->clear_emitted();

  // A call that holds its lock: the presses return at once and are handled, in order, once it lets go.
  g_call_lock_held = true;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) on_mute_hotkey(shell, sc, ShortcutState::Pressed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_TRUE(shell->emitted().empty());
  g_call_lock_held = false;
  ASSERT_TRUE(emitted_count_reaches(*shell, 3));
  ev = shell->emitted();
  // The call was left muted by the first call press, and the press on the ended call flipped
  // nothing, so three presses give false, true, false.
  EXPECT_EQ(ev[0].payload, (Json{{"muted", false}}));
  EXPECT_EQ(ev[1].payload, (Json{{"muted", true}}));
  EXPECT_EQ(ev[2].payload, (Json{{"muted", false}}));
  native_media::reset_hooks_for_testing();
}

}  // namespace
}  // namespace quillamar
