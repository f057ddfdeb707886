#pragma once
// The window "main": a frameless web view showing the embedded page, with a persistent profile,
// the bridge global injected into the embedded origin's main frame only, frames of other origins
// refused, links to other origins handed to the system when the user clicked them, and
// camera/microphone requests of the embedded origin granted.
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>

#include "shell/app_context.hpp"

class QWebEngineProfile;
class QWebEngineNewWindowRequest;

namespace quillamar::shell {

// True for the page's own origin (scheme and host of the embedded store).
bool is_embedded_url(const QUrl& url);

using ExternalOpener = std::function<void(const QUrl&)>;

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  // `bridge_token` is the secret the injected bridge script sends with every message.
  AppPage(QWebEngineProfile* profile, ExternalOpener opener, const std::string& bridge_token, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  void on_permission(const QUrl& origin, Feature feature);
  void on_new_window(QWebEngineNewWindowRequest& request);
  ExternalOpener opener_;
};

// The persistent profile under the local application-data folder (local storage survives).
QWebEngineProfile* make_profile(QObject* parent);

// The injected bridge global (and link handling) as one script for the main world.
QString bridge_script(const std::string& token);

// The top-level window: frameless, hidden at creation, with its minimum size. The web view is put
// into it once the window has been sized and shown, so the engine's start-up does not delay it.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(const WindowDefinition& def);
  void attach(QWebEngineView* view);
};

}  // namespace quillamar::shell
