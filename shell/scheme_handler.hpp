#pragma once
// Serves the embedded page files on the application's own secure scheme. Page documents go out
// with the content policy written into their head (a scheme handler's reply carries no response
// headers); with QUILLAMAR_PAGE_CONFIG_LOCAL set, "/config.local.js" is that file.
#include <memory>
#include <string>

#include <QWebEngineUrlSchemeHandler>

#include "shell/answer_stash.hpp"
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
  // Long bridge messages are served from here under their names; set before the page loads.
  void set_answer_stash(std::shared_ptr<AnswerStash> stash) { stash_ = std::move(stash); }

 private:
  static void reply(QWebEngineUrlRequestJob* job, const std::string& key, const std::string& bytes);
  const AssetStore& store_;
  std::shared_ptr<AnswerStash> stash_;
};

}  // namespace quillamar::shell
