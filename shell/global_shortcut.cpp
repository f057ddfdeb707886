/*
 * Grabs key combinations on the X root window over a display connection of its own and passes
 * presses and releases to a handler. register_all opens the connection, grabs the keys and
 * attaches a socket notifier, through which the Qt event loop calls drain. The list grabs_ serves
 * drain for matching and the destructor for releasing the keys before the connection closes.
 */
#include "shell/global_shortcut.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "base/log.hpp"
#include "shell/x11_keys.hpp"

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_shell::global_shortcut"); }

// Lock keys must not defeat the grab: grab with every combination of Caps Lock and Num Lock.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kRelevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// An Xlib error handler gets no user argument, so the code has to travel through a global.
int g_grab_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

}  // namespace

GlobalShortcuts::~GlobalShortcuts() {
  if (!display_) return;
  for (const auto& g : grabs_)
    for (unsigned int v : kLockVariants) XUngrabKey(display_, static_cast<int>(g.keycode), g.modifiers | v, DefaultRootWindow(display_));
  XCloseDisplay(display_);
}

int GlobalShortcuts::register_all(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler) {
  if (shortcuts.empty()) return 0;
  if (QGuiApplication::platformName() != "xcb") {
    log()->warn("[global_shortcut] the display is not X11 ({}); the mute hot key is unavailable",
                QGuiApplication::platformName().toStdString());
    return 0;
  }
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    log()->warn("[global_shortcut] cannot open the X display; the mute hot key is unavailable");
    return 0;
  }
  handler_ = std::move(handler);
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display_, True, &detectable);  // held keys repeat presses only
  const ::Window root = DefaultRootWindow(display_);
  for (const auto& s : shortcuts) {
    auto sym = x11_keysym(s.key);
    KeyCode code = sym ? XKeysymToKeycode(display_, *sym) : 0;
    if (!code) {
      log()->warn("[global_shortcut] key {} has no key code on this keyboard", s.key);
      continue;
    }
    const unsigned int mods = x11_modifiers(s);
    // Brings in errors of earlier requests first, so that one recorded below belongs to this
    // shortcut.
    XSync(display_, False);
    g_grab_error = 0;
    auto previous = XSetErrorHandler(record_error);
    for (unsigned int v : kLockVariants) XGrabKey(display_, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey reports a refusal asynchronously; this round trip fetches it while record_error is
    // still installed.
    XSync(display_, False);
    XSetErrorHandler(previous);
    // One refused variant fails the whole shortcut, which would otherwise work or not depending on
    // the lock keys.
    if (g_grab_error) {
      for (unsigned int v : kLockVariants) XUngrabKey(display_, code, mods | v, root);
      log()->warn("[global_shortcut] {} is held by another program (X error {})", s.key, g_grab_error);
      continue;
    }
    grabs_.push_back({s, code, mods});
  }
  notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
  log()->info("[global_shortcut] {} of {} shortcut(s) registered", grabs_.size(), shortcuts.size());
  return static_cast<int>(grabs_.size());
}

void GlobalShortcuts::drain() {
  // Xlib may have read several events from the socket at once, and the notifier would not fire
  // again for those, so the queue is emptied here.
  while (XPending(display_)) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    for (const auto& g : grabs_) {
      // Ctrl with Num Lock on arrives as ControlMask | Mod2Mask and is compared as ControlMask.
      if (ev.xkey.keycode == g.keycode && (ev.xkey.state & kRelevant) == g.modifiers) {
        if (handler_) handler_(g.shortcut, ev.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
        break;
      }
    }
  }
}

}  // namespace quillamar::shell
