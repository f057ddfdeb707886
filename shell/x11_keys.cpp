/*
 * Turns a shortcut into the numbers X11 uses: a keysym for the key name and a bit mask for the
 * modifiers. x11_keysym() tries single characters, then F keys, then a table of names, and the
 * first form that fits decides. Both functions depend on their argument alone and keep no state.
 */
#include "shell/x11_keys.hpp"

#include <array>
#include <utility>

#include <X11/X.h>
#include <X11/keysym.h>

namespace quillamar::shell {

std::optional<unsigned long> x11_keysym(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    // "C" gives XK_a + 2, which is XK_c. A lower-case "c" is refused.
    if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');  // unshifted symbol: the grab is by keycode
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    return std::nullopt;
  }
  if (key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "F12" gives n = 1 * 10 + 2 = 12 and so XK_F1 + 11. "F25" fails the range and "F05" the
    // leading zero.
    if (n >= 1 && n <= 24 && key[1] != '0') return XK_F1 + (n - 1);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, unsigned long>, 26> kNamed{{
      {"Space", XK_space},         {"Enter", XK_Return},        {"Tab", XK_Tab},
      {"Escape", XK_Escape},       {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},
      {"Insert", XK_Insert},       {"Home", XK_Home},           {"End", XK_End},
      {"PageUp", XK_Prior},        {"PageDown", XK_Next},       {"Up", XK_Up},
      {"Down", XK_Down},           {"Left", XK_Left},           {"Right", XK_Right},
      {"Minus", XK_minus},         {"Equal", XK_equal},         {"Comma", XK_comma},
      {"Period", XK_period},       {"Slash", XK_slash},         {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},    {"Backquote", XK_grave},     {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash},
  }};
  // The comparison is exact, so "space" finds nothing.
  for (const auto& [name, sym] : kNamed)
    if (name == key) return sym;
  return std::nullopt;
}

unsigned int x11_modifiers(const Shortcut& s) {
  unsigned int m = 0;
  if (s.ctrl) m |= ControlMask;
  if (s.shift) m |= ShiftMask;
  if (s.alt) m |= Mod1Mask;
  if (s.super) m |= Mod4Mask;
  return m;
}

}  // namespace quillamar::shell
