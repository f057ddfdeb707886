#include "shell/scheme_handler.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "base/log.hpp"
#include "shell/app_context.hpp"
#include "shell/mime.hpp"
#include "shell/page_policy.hpp"

namespace quillamar::shell {

void register_asset_scheme() {
  QWebEngineUrlScheme scheme(kAssetScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: a secure context, so getUserMedia and WebRTC work. Local: remote pages cannot load
  // the application's files. CORS-enabled: the page's own fetches of its files work.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != kAssetHost) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.starts_with(kAnswerPathPrefix)) {
    auto text = stash_ ? stash_->take(std::string_view(path).substr(kAnswerPathPrefix.size())) : std::nullopt;
    if (!text) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    reply(job, "message.json", *text);
    return;
  }
  // The local configuration is read whenever it matters, not once: a reload sees the file as it
  // is now, and the page's policy is built from the same bytes that its path serves.
  if (path == kPageConfigLocalPath) {
    if (auto local = read_page_config_local()) {
      reply(job, kPageConfigLocalPath, *local);
      return;
    }
  }
  auto found = store_.resolve(path);
  if (!found) {
    logger("quillamar_shell::assets")->warn("[assets] no page file for {}", url.toString().toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (found->key.ends_with(".html")) {
    found->bytes = serve_page_document(found->bytes, store_.get("/config.js").value_or(""), read_page_config_local());
  }
  reply(job, found->key, found->bytes);
}

void AssetSchemeHandler::reply(QWebEngineUrlRequestJob* job, const std::string& key, const std::string& bytes) {
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(mime_type_for(key).data()), buffer);
}

}  // namespace quillamar::shell
