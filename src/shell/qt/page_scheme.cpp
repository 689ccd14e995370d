#include "shell/qt/page_scheme.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <utility>

namespace mirl::qt {
namespace {

QByteArray scheme_name() {
  return QByteArray(context::PAGE_SCHEME.data(),
                    static_cast<qsizetype>(context::PAGE_SCHEME.size()));
}

}  // namespace

void register_page_scheme() {
  if (!QWebEngineUrlScheme::schemeByName(scheme_name()).name().isEmpty()) return;
  QWebEngineUrlScheme scheme(scheme_name());
  // A host, so that the pages have an origin of their own that 'self' names.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // Secure: the pages are a secure context. Local: web pages can neither load nor navigate
  // to them; the pages themselves may load their own files.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(const context::EmbeddedAssets& assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(&assets) {}

void PageSchemeHandler::install_on(QWebEngineProfile* profile) {
  if (std::find(profiles_.begin(), profiles_.end(), profile) != profiles_.end()) return;
  profile->installUrlSchemeHandler(scheme_name(), this);
  profiles_.push_back(profile);
}

void PageSchemeHandler::uninstall() {
  for (auto* profile : std::exchange(profiles_, {})) profile->removeUrlSchemeHandler(this);
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(context::PAGE_HOST.data(),
                                  static_cast<qsizetype>(context::PAGE_HOST.size())) ||
      !url.userInfo().isEmpty() || url.port() != -1) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Encoded as it came, with any query, so that serving sees every trick and refuses it.
  QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  if (url.hasQuery()) path += "?" + url.query(QUrl::FullyEncoded).toUtf8();
  auto served = context::serve_asset(*assets_, std::string_view(path.constData(), path.size()));
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job reads the buffer on the engine's thread until it ends; it owns the buffer.
  auto* buffer = new QBuffer(job);
  buffer->setData(served->bytes.data(), static_cast<qsizetype>(served->bytes.size()));
  job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

}  // namespace mirl::qt
