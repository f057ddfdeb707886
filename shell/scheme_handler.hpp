#pragma once
// Serves the embedded page files on the application's own secure scheme.
#include <QWebEngineUrlSchemeHandler>

#include "shell/asset_store.hpp"

namespace quillamar::shell {

// Must run before the QApplication is created.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const AssetStore& store, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), store_(store) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetStore& store_;
};

}  // namespace quillamar::shell
