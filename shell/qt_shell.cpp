/*
 * Carries window operations, file dialogs and the opening of links and paths over to the GUI
 * thread, where Qt requires widgets to be used. on_gui does the crossing: the caller waits and
 * gets either the value or a fallback. Most window methods go through with_widget, which fails
 * once the widget is gone. The shell has to be given its main window and its bridge first; until
 * then, window finds nothing and emit drops its events. After shut_down, emit and post_to_main do
 * nothing.
 */
#include "shell/qt_shell.hpp"

#include <cmath>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/permissions.hpp"

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_shell::window"); }

const Result<void> kNoGui = fail("the window system has shut down");

QString qstr(const std::string& s) { return QString::fromStdString(s); }
QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Builds Qt's filter string: a filter "Images" with png and jpg becomes "Images (*.png *.jpg)",
// and several are joined with ";;". Extensions come without a leading dot, and a lone "*" is kept
// as it is. No filters give an empty string.
QString filter_text(const std::vector<DialogFilter>& filters) {
  QStringList parts;
  for (const auto& f : filters) {
    QStringList globs;
    for (const auto& e : f.extensions) globs << (e == "*" ? QString("*") : "*." + qstr(e));
    // The two-argument form of arg fills both places in one pass, so a "%2" inside a filter's name
    // is not replaced.
    parts << QString("%1 (%2)").arg(qstr(f.name), globs.join(' '));
  }
  return parts.join(";;");
}

}  // namespace

// ---- window -------------------------------------------------------------------------------------

Result<void> QtWindow::with_widget(const std::function<void(QWidget&)>& op) {
  // Capturing by reference is sound because on_gui returns only after the lambda has run or when
  // it will not run. The closed check belongs inside it: widget_ turns null when the widget is
  // destroyed, which happens on the GUI thread, so it cannot vanish between the check and op.
  // Success means that op ran, not that it had an effect.
  return on_gui(
      [&]() -> Result<void> {
        if (!widget_) return fail("window " + label_ + " is closed");
        op(*widget_);
        return {};
      },
      kNoGui);
}

Result<std::optional<MonitorInfo>> QtWindow::current_monitor() {
  using R = Result<std::optional<MonitorInfo>>;
  return on_gui(
      [&]() -> R {
        if (!widget_) return fail("window " + label_ + " is closed");
        QScreen* screen = widget_->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        // No screen at all is a success with an empty value; an error is kept for a closed window
        // or a GUI that is gone.
        if (!screen) return std::optional<MonitorInfo>{};
        // Qt reports the screen in logical pixels, and the result is in physical ones: 1536 x 864
        // at a ratio of 1.25 gives 1920 x 1080. Rounding keeps a product just below a whole number
        // from losing a pixel.
        const double scale = screen->devicePixelRatio();
        const QSize logical = screen->geometry().size();
        return std::optional<MonitorInfo>{MonitorInfo{
            .width = static_cast<uint32_t>(std::lround(logical.width() * scale)),
            .height = static_cast<uint32_t>(std::lround(logical.height() * scale)),
            .scale = scale,
        }};
      },
      R(fail("the window system has shut down")));
}

Result<void> QtWindow::set_size(uint32_t w, uint32_t h) {
  // resize takes logical pixels, so a size worked out from current_monitor must first be divided
  // by its scale.
  return with_widget([&](QWidget& wd) { wd.resize(static_cast<int>(w), static_cast<int>(h)); });
}

Result<void> QtWindow::center() {
  return with_widget([](QWidget& wd) {
    QScreen* screen = wd.screen() ? wd.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // move places the outer frame, so the frame's rectangle is centred, title bar included. The
    // available area leaves out panels and docks.
    QRect frame = wd.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    wd.move(frame.topLeft());
  });
}

Result<void> QtWindow::show() { return with_widget([](QWidget& wd) { wd.show(); }); }
Result<void> QtWindow::hide() { return with_widget([](QWidget& wd) { wd.hide(); }); }

Result<void> QtWindow::set_focus() {
  return with_widget([](QWidget& wd) {
    // Activation alone does not promise a place on top, hence the raise. Neither shows a hidden
    // window, so show has to come first.
    wd.raise();
    wd.activateWindow();
  });
}

Result<void> QtWindow::unminimize() {
  return with_widget([](QWidget& wd) {
    // Clears only the minimised bit, so a window that was maximised before comes back maximised;
    // showNormal would lose that.
    if (wd.windowState() & Qt::WindowMinimized) wd.setWindowState(wd.windowState() & ~Qt::WindowMinimized);
  });
}

Result<void> QtWindow::minimize() { return with_widget([](QWidget& wd) { wd.showMinimized(); }); }

// Uses on_gui directly because with_widget cannot hand back a value. QtShell::window also relies
// on the error given here for a closed window.
Result<bool> QtWindow::is_maximized() {
  return on_gui(
      [&]() -> Result<bool> {
        if (!widget_) return fail("window " + label_ + " is closed");
        return widget_->isMaximized();
      },
      Result<bool>(fail("the window system has shut down")));
}

Result<void> QtWindow::maximize() { return with_widget([](QWidget& wd) { wd.showMaximized(); }); }
// showNormal also ends a minimised or full-screen state.
Result<void> QtWindow::unmaximize() { return with_widget([](QWidget& wd) { wd.showNormal(); }); }
// A close event that the widget refuses still reports success here, because the result of close is
// dropped.
Result<void> QtWindow::close() { return with_widget([](QWidget& wd) { wd.close(); }); }

Result<void> QtWindow::toggle_maximize() {
  return with_widget([](QWidget& wd) { wd.isMaximized() ? wd.showNormal() : wd.showMaximized(); });
}

Result<void> QtWindow::start_dragging() {
  return on_gui(
      [&]() -> Result<void> {
        // The native handle does not exist until the window has been created on the platform, so a
        // widget that was never shown can fail here too.
        if (!widget_ || !widget_->windowHandle()) return fail("window " + label_ + " is closed");
        // The window system takes over the drag and the call returns at once; false means the
        // platform offers no such move.
        if (!widget_->windowHandle()->startSystemMove()) return fail("the window system cannot move this window");
        return {};
      },
      kNoGui);
}

// ---- shell --------------------------------------------------------------------------------------

void QtShell::set_main_window(QWidget* widget) { main_ = std::make_shared<QtWindow>(ctx_.main_window.label, widget); }
void QtShell::set_bridge(Bridge* bridge) { bridge_ = bridge; }
// Sets a flag that emit and post_to_main read; tasks already queued are not withdrawn.
void QtShell::shut_down() { down_ = true; }

std::shared_ptr<QtWindow> QtShell::main_window() { return main_; }

std::shared_ptr<Window> QtShell::window(std::string_view label) {
  // The window exists from its creation until it closes; a closed window is no window.
  if (!main_ || label != main_->label()) return nullptr;
  // is_maximized serves as a probe: only whether it gives a value matters, so an unmaximised or
  // hidden window is still alive. The window may close right after the answer, and its methods
  // then return errors.
  bool alive = on_gui([&] { return main_ && main_->is_maximized().has_value(); }, false);
  return alive ? main_ : nullptr;
}

void QtShell::emit(std::string_view event, const Json& payload) {
  if (down_) return;
  // Serialised on the caller's thread; the GUI thread only hands the text to the page.
  if (auto* b = bridge_.load()) b->send_event(event, payload);
}

// True means queued, not done. The queued connection defers the task to the event loop even when
// the caller is already on the GUI thread, so the task must own what it captures.
bool QtShell::post_to_main(std::function<void()> task) {
  auto* app = QCoreApplication::instance();
  if (down_ || !app || !task) return false;
  return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

std::vector<std::filesystem::path> QtShell::open_file_dialog(const OpenDialogOptions& o) {
  using V = std::vector<std::filesystem::path>;
  return on_gui(
      [&]() -> V {
        QWidget* parent = main_ ? QApplication::activeWindow() : nullptr;
        QString dir = o.default_path ? qpath(*o.default_path) : QString();
        QString filter = filter_text(o.filters);
        QStringList picked;
        if (o.multiple) {
          picked = QFileDialog::getOpenFileNames(parent, qstr(o.title), dir, filter);
        } else {
          QString one = QFileDialog::getOpenFileName(parent, qstr(o.title), dir, filter);
          // A cancelled dialog gives an empty string; leaving it out makes the result an empty
          // list, not a list with one empty path.
          if (!one.isEmpty()) picked << one;
        }
        V out;
        for (const auto& p : picked) out.emplace_back(p.toStdString());
        return out;
      },
      V{});
}

std::optional<std::filesystem::path> QtShell::save_file_dialog(const SaveDialogOptions& o) {
  using O = std::optional<std::filesystem::path>;
  return on_gui(
      [&]() -> O {
        QWidget* parent = main_ ? QApplication::activeWindow() : nullptr;
        std::filesystem::path start = o.default_path.value_or(std::filesystem::path());
        // "/docs" and "a.txt" start the dialog at "/docs/a.txt". An absolute file name replaces
        // the directory, as path's /= does.
        if (o.default_file_name) start /= *o.default_file_name;
        QString picked = QFileDialog::getSaveFileName(parent, qstr(o.title), qpath(start), filter_text(o.filters));
        // Cancelling gives the same empty value as an unreachable GUI, so callers cannot tell the
        // two apart.
        if (picked.isEmpty()) return std::nullopt;
        return std::filesystem::path(picked.toStdString());
      },
      O{});
}

Result<void> QtShell::open_url(const std::string& url) {
  // Checked here, not only at plugin admission, because callers inside the application reach this
  // method directly.
  if (!external_url_allowed(url))
    return fail("only http, https, mailto and tel addresses can be opened: " + url);
  // QDesktopServices starts the desktop's handler (xdg-open) directly, with no shell command line.
  return on_gui(
      [&]() -> Result<void> {
        // Success means that a handler was started, not that it managed to show the address.
        if (!QDesktopServices::openUrl(QUrl(qstr(url), QUrl::TolerantMode)))
          return fail("no program could open " + url);
        return {};
      },
      kNoGui);
}

Result<void> QtShell::open_path(const std::filesystem::path& path) {
  return on_gui(
      [&]() -> Result<void> {
        // fromLocalFile keeps characters such as "#" and "?" as part of the name; parsing the path
        // as URL text would cut it there.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(path))))
          return fail("no program could open " + path.string());
        return {};
      },
      kNoGui);
}

Result<void> QtShell::reveal_in_file_manager(const std::filesystem::path& path) {
  const QString file_url = QUrl::fromLocalFile(qpath(path)).toString(QUrl::FullyEncoded);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{file_url} << QString();
    // Runs on the caller's own thread and can hold it for up to five seconds. An error or a
    // timeout is not reported as a failure but leads to the folder fallback below.
    QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
    log()->debug("[window] file manager over D-Bus unavailable ({}), opening the folder",
                 reply.errorMessage().toStdString());
  }
  // The fallback opens the containing folder without selecting the item: "/a/b.txt" opens "/a".
  const QString folder = QFileInfo(qpath(path)).absolutePath();
  return on_gui(
      [&]() -> Result<void> {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
          return fail("no file manager could open " + folder.toStdString());
        return {};
      },
      kNoGui);
}

}  // namespace quillamar::shell
