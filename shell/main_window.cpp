#include "shell/main_window.hpp"

#include <QColor>
#include <QFile>
#include <QPalette>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "base/log.hpp"
#include "base/result.hpp"
#include "known_folders/known_folders.hpp"
#include "shell/permissions.hpp"

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_shell::webview"); }

}  // namespace

bool is_embedded_url(const QUrl& url) { return url.scheme() == kAssetScheme && url.host() == kAssetHost; }

AppPage::AppPage(QWebEngineProfile* profile, ExternalOpener opener, const std::string& bridge_token, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(std::move(opener)) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &AppPage::on_permission);
  connect(this, &QWebEnginePage::newWindowRequested, this, &AppPage::on_new_window);
  QWebEngineSettings* s = settings();
  // The page talks to the service over plain HTTP and ws on its API ports.
  s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  // Page-wide settings: they stay with the page's own origin because no frame of another origin
  // ever loads (acceptNavigationRequest).
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);

  QWebEngineScript script;
  script.setName("quillamar-bridge");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(bridge_script(bridge_token));
  scripts().insert(script);
}

void AppPage::on_permission(const QUrl& origin, Feature feature) {
  const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
  // The page's calls and voice channels must never show a prompt; nothing else is granted.
  const bool grant = media && is_embedded_url(origin);
  log()->debug("[webview] permission {} for {}: {}", static_cast<int>(feature), origin.toString().toStdString(),
               grant ? "granted" : "denied");
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_embedded_url(url)) return true;
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  if (!is_main_frame) {
    if (subframe_url_allowed(text)) return true;
    log()->warn("[webview] frame of {} refused", text);
    return false;
  }
  // The main frame never leaves the embedded origin: a web address the user clicked goes to the
  // system's handler; one the page's script navigates to on its own goes nowhere.
  if (type == NavigationTypeLinkClicked && external_url_allowed(text)) {
    opener_(url);
  } else {
    log()->warn("[webview] navigation to {} refused", text);
  }
  return false;
}

void AppPage::on_new_window(QWebEngineNewWindowRequest& request) {
  // Never a window of our own: the address goes to the system's handler, and only when the user
  // asked for it with a click. A request left unhandled ends here (createWindow gives none).
  const QUrl url = request.requestedUrl();
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  if (!request.isUserInitiated()) {
    log()->warn("[webview] pop-up of {} without a click refused", text);
    return;
  }
  if (!external_url_allowed(text)) {
    log()->warn("[webview] pop-up of {} refused", text);
    return;
  }
  opener_(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

QWebEngineProfile* make_profile(QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("quillamar"), parent);
  const auto base = known_folders::app_local() / "webview";
  profile->setPersistentStoragePath(QString::fromStdString((base / "storage").string()));
  profile->setCachePath(QString::fromStdString((base / "cache").string()));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  return profile;
}

QString bridge_script(const std::string& token) {
  auto read = [](const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      log()->error("[webview] resource {} missing", path.toStdString());
      return QString();
    }
    return QString::fromUtf8(f.readAll());
  };
  QString script = read(QStringLiteral(":/shell/bridge.js"));
  script.replace(QStringLiteral("/*@TOKEN@*/"), QString::fromStdString(Json(token).dump()));
  script.replace(QStringLiteral("/*@QWEBCHANNEL@*/"), read(QStringLiteral(":/qtwebchannel/qwebchannel.js")));
  return script;
}

MainWindow::MainWindow(const WindowDefinition& def) {
  setWindowTitle(QString::fromStdString(def.title));
  if (!def.decorations) setWindowFlag(Qt::FramelessWindowHint, true);
  setMinimumSize(static_cast<int>(def.min_width), static_cast<int>(def.min_height));
  resize(static_cast<int>(def.width), static_cast<int>(def.height));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x1e, 0x1f, 0x22));  // the page's background, until it paints
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void MainWindow::attach(QWebEngineView* view) {
  view->setContextMenuPolicy(Qt::NoContextMenu);
  layout()->addWidget(view);
  view->show();
  view->setFocus();
}

}  // namespace quillamar::shell
