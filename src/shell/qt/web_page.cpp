#include "shell/qt/web_page.hpp"

#include <QUrl>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <array>
#include <string>

namespace mirl::qt {
namespace {

// The engine's own schemes; the program's schemes are found in the registry.
constexpr std::array<std::string_view, 15> ENGINE_SCHEMES = {
    "http",       "https",      "ws",  "wss",         "file",   "about",        "data",    "blob",
    "filesystem", "javascript", "qrc", "view-source", "chrome", "chrome-error", "devtools"};

}  // namespace

bool engine_loads(const QUrl& url) {
  const QByteArray scheme = url.scheme().toLower().toUtf8();
  const std::string_view name(scheme.constData(), static_cast<std::size_t>(scheme.size()));
  if (std::ranges::find(ENGINE_SCHEMES, name) != ENGINE_SCHEMES.end()) return true;
  return !QWebEngineUrlScheme::schemeByName(scheme).name().isEmpty();
}

WebPage::WebPage(QWebEngineProfile* profile, NavigationFilter filter, QObject* parent)
    : QWebEnginePage(profile, parent), filter_(std::move(filter)) {
  // Script-driven navigations to an unknown scheme reach acceptNavigationRequest only when the
  // engine may hand them on; the filter is what decides, so only a filtered page lets them.
  settings()->setUnknownUrlSchemePolicy(filter_ ? QWebEngineSettings::AllowAllUnknownUrlSchemes
                                                : QWebEngineSettings::DisallowUnknownUrlSchemes);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                      bool is_main_frame) {
  // An accepted address the engine cannot load would be opened with the desktop's handler.
  const bool loadable = engine_loads(url);
  if (!is_main_frame || !filter_) return loadable;
  auto filter = filter_;  // a copy: the filter may remove this page's window
  // Encoded as it came, so the query keeps the page's escapes. The host can't be: the engine
  // hands over a QUrl, which has already lowercased and percent-decoded it.
  const QByteArray text = url.toString(QUrl::FullyEncoded).toUtf8();
  const bool accepted =
      filter(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  return accepted && loadable;
}

}  // namespace mirl::qt
