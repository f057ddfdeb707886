// A bare Qt WebEngine window of the app's window size: what the web engine costs before any code
// of ours. On a blank page (no argument) it is the reference the app's memory figure is set
// against; given a URL (the app's own page, served from its files) it is the reference for start
// to the page painted. Prints "loaded" once the page has loaded; runs until terminated.
// Built with Qt's defaults only (no settings of the app's).
#include <QApplication>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  // Chromium's sandbox cannot start for root, as in the app.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  QWebEngineView view;
  view.resize(1080, 810);
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::printf(ok ? "loaded\n" : "load failed\n");
    std::fflush(stdout);
  });
  view.show();
  // Loaded once the event loop runs, after the window is shown, in the app's order.
  const QUrl url(args.size() > 1 ? args.at(1) : QStringLiteral("about:blank"));
  QTimer::singleShot(0, &view, [&view, url] { view.setUrl(url); });
  return app.exec();
}
