#include "shell/scheme_handler.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "base/log.hpp"
#include "shell/app_context.hpp"
#include "shell/mime.hpp"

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
  auto found = store_.resolve(url.path(QUrl::FullyDecoded).toStdString());
  if (!found) {
    logger("quillamar_shell::assets")->warn("[assets] no page file for {}", url.toString().toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(found->bytes.data(), static_cast<qsizetype>(found->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(mime_type_for(found->key).data()), buffer);
}

}  // namespace quillamar::shell
