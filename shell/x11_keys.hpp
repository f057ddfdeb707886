#pragma once
// The global shortcut's key names as X11 key symbols and modifier masks.
#include <optional>
#include <string_view>

#include "lib/app.hpp"

namespace quillamar::shell {

// The X11 keysym of a canonical shortcut key name ("M", "F5", "PageUp", ...); nullopt if unknown.
std::optional<unsigned long> x11_keysym(std::string_view key);
// ControlMask / ShiftMask / Mod1Mask (Alt) / Mod4Mask (Super) of a shortcut.
unsigned int x11_modifiers(const Shortcut& s);

}  // namespace quillamar::shell
