// The web views' profiles (the default one, and the one kept on disk for the signed-in
// window) and the cookies each holds, as the shell reports them.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/page_scheme.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/window.hpp"

namespace mirl::qt {
namespace {

std::vector<Cookie> to_cookies(const std::vector<QNetworkCookie>& found) {
  std::vector<Cookie> cookies;
  cookies.reserve(found.size());
  for (const auto& cookie : found) {
    cookies.push_back(Cookie{
        .name = cookie.name().toStdString(),
        .value = cookie.value().toStdString(),
        .domain = cookie.domain().toStdString(),
        .path = cookie.path().toStdString(),
        .secure = cookie.isSecure(),
        .http_only = cookie.isHttpOnly(),
    });
  }
  return cookies;
}

// Qt 6.4 sets a named profile up in its default folder (QtWebEngine/<name> in the
// application's data location) before it can be told another one, and writes preferences
// there as it moves on. The folders made for that are removed while still empty, before the
// move, so the write finds no folder and nothing is left behind.
QWebEngineProfile* new_profile_in(const QString& name, const QString& folder) {
  const QString engine_default = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                 QStringLiteral("/QtWebEngine/") + name;
  QStringList missing;  // deepest first
  for (QString path = engine_default; !path.isEmpty() && !QFileInfo::exists(path);) {
    missing.append(path);
    const QString parent = QFileInfo(path).path();
    if (parent == path) break;
    path = parent;
  }
  auto* profile = new QWebEngineProfile(name);
  if (profile->persistentStoragePath() == engine_default) {
    for (const auto& path : missing) {
      if (!QDir().rmdir(path)) break;
    }
  }
  profile->setPersistentStoragePath(folder);
  return profile;
}

}  // namespace

void QtShell::use_profile(QWebEngineProfile* profile) {
  // Before any page: the mirror must see every cookie the pages set.
  mirror_for(profile);
  page_scheme_->install_on(profile);
}

CookieMirror* QtShell::mirror_for(QWebEngineProfile* profile) {
  for (const auto& mirror : mirrors_) {
    if (mirror->profile() == profile) return mirror.get();
  }
  return mirrors_.emplace_back(std::make_unique<CookieMirror>(profile)).get();
}

std::expected<QWebEngineProfile*, std::string> QtShell::kept_profile() {
  if (kept_profile_ != nullptr) return kept_profile_;
  auto data = data_dir();
  if (!data) return std::unexpected("there is no folder to keep the web view's data in");
  const auto folder = QString::fromStdString((*data / "webview").string());
  kept_profile_ = new_profile_in(QStringLiteral("main"), folder);
  kept_profile_->setCachePath(folder + QStringLiteral("/cache"));
  // Session cookies too: the user stays signed in across starts, as in any desktop app.
  kept_profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  use_profile(kept_profile_);
  return kept_profile_;
}

std::expected<std::vector<Cookie>, std::string> QtShell::cookies_for_url(std::string_view label,
                                                                         std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  auto jar = window_cookies_.find(label);
  if (!jar) return std::unexpected(no_window(label));
  if (!parsed.isValid() || parsed.host().isEmpty()) {
    return std::unexpected("the address " + std::string(url) + " is not valid");
  }
  return to_cookies(cookies_for_request(jar->cookies(), parsed, QDateTime::currentDateTimeUtc()));
}

std::expected<std::vector<Cookie>, std::string> QtShell::all_cookies(std::string_view label) {
  auto jar = window_cookies_.find(label);
  if (!jar) return std::unexpected(no_window(label));
  return to_cookies(jar->cookies());
}

}  // namespace mirl::qt
