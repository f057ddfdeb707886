#pragma once
// System-wide hot keys through an X11 key grab on the root window. Where the display offers no X
// server (e.g. Wayland without Xwayland) the hot key is unavailable and one warning says why.
#include <QObject>

#include <functional>
#include <vector>

#include "lib/app.hpp"

class QSocketNotifier;
typedef struct _XDisplay Display;

namespace quillamar::shell {

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts : public QObject {
  Q_OBJECT
 public:
  explicit GlobalShortcuts(QObject* parent = nullptr) : QObject(parent) {}
  ~GlobalShortcuts() override;
  // Grabs each shortcut; returns how many are registered. Failures are logged, never fatal.
  int register_all(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler);

 private:
  void drain();
  struct Grab {
    Shortcut shortcut;
    unsigned int keycode;
    unsigned int modifiers;
  };
  Display* display_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<Grab> grabs_;
  ShortcutHandler handler_;
};

}  // namespace quillamar::shell
