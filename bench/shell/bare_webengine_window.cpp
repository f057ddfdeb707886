// A bare Qt WebEngine window on a blank page, of the app's window size: what the web engine costs
// before any page of ours. Prints "loaded" once the page has loaded; runs until terminated.
// Built with Qt's defaults only (no settings of the app's), so it is the reference the app's
// memory figure is set against.
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  // Chromium's sandbox cannot start for root, as in the app.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1080, 810);
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::printf(ok ? "loaded\n" : "load failed\n");
    std::fflush(stdout);
  });
  view.setUrl(QUrl(QStringLiteral("about:blank")));
  view.show();
  return app.exec();
}
