/*
 * Keeps the program's own copy of a web profile's cookies. CookieMirror fills its jar from the
 * engine's cookie file at construction, then follows the cookie store's added and removed signals.
 * CookieJar guards the list with a mutex, so other threads read it only as a copy. WindowCookies
 * maps window labels to shared jars. cookies_for_request picks a request's cookies by domain,
 * path, security and expiry.
 */
#include "shell/qt/cookie_mirror.hpp"

#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/system.hpp"
#include "shell/qt/cookie_database.hpp"

namespace mirl::qt {
namespace {

// With a leading dot, ".example.com" matches "example.com" and "a.example.com" but not
// "badexample.com", since the suffix check includes the dot.
bool domain_matches(const QString& host, const QString& domain) {
  if (!domain.startsWith(u'.')) return host == domain;  // host-only
  const QStringView bare = QStringView(domain).mid(1);
  return host == bare || host.endsWith(domain);
}

bool path_matches(const QString& request_path, const QString& cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.startsWith(cookie_path)) return false;
  // "/docs" matches "/docs" and "/docs/a" but not "/docsx". at() stays in range because the paths
  // differ and one starts with the other, so the request path is longer.
  return cookie_path.endsWith(u'/') || request_path.at(cookie_path.size()) == u'/';
}

}  // namespace

std::vector<QNetworkCookie> cookies_for_request(const std::vector<QNetworkCookie>& all,
                                                const QUrl& url, const QDateTime& now) {
  // A URL without a host, once lower-cased to empty, gets no cookies.
  const QString host = url.host(QUrl::FullyEncoded).toLower();
  const QString scheme = url.scheme().toLower();
  const bool secure = scheme == u"https" || scheme == u"wss";
  QString path = url.path(QUrl::FullyEncoded);
  // An empty or relative path is treated as "/".
  if (!path.startsWith(u'/')) path = QStringLiteral("/");

  std::vector<QNetworkCookie> found;
  for (const auto& cookie : all) {
    if (host.isEmpty() || !domain_matches(host, cookie.domain().toLower())) continue;
    const QString cookie_path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    if (!path_matches(path, cookie_path)) continue;
    if (cookie.isSecure() && !secure) continue;
    // Session cookies never expire here.
    if (!cookie.isSessionCookie() && cookie.expirationDate() <= now) continue;
    found.push_back(cookie);
  }
  // The longest path comes first; the stable sort keeps the jar's order among equal lengths.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.path().size() > b.path().size(); });
  return found;
}

std::vector<QNetworkCookie> CookieJar::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void WindowCookies::attach(std::string label, std::shared_ptr<const CookieJar> jar) {
  std::lock_guard lock(mutex_);
  jars_.insert_or_assign(std::move(label), std::move(jar));
}

void WindowCookies::detach(std::string_view label) {
  // Declared before the lock, so the jar is released only after the lock is let go.
  std::shared_ptr<const CookieJar> gone;  // let go of outside the lock
  std::lock_guard lock(mutex_);
  if (auto found = jars_.find(label); found != jars_.end()) {
    gone = std::move(found->second);
    jars_.erase(found);
  }
}

void WindowCookies::clear() {
  std::map<std::string, std::shared_ptr<const CookieJar>, std::less<>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(jars_);
}

std::shared_ptr<const CookieJar> WindowCookies::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = jars_.find(label);
  return found == jars_.end() ? nullptr : found->second;
}

CookieMirror::CookieMirror(QWebEngineProfile* profile) : profile_(profile) {
  // An off-the-record profile, or one without a storage folder, starts with an empty jar.
  if (!profile_->isOffTheRecord() && !profile_->persistentStoragePath().isEmpty()) {
    const std::filesystem::path folder = profile_->persistentStoragePath().toStdString();
    auto kept = read_cookie_database(folder / "Cookies", QDateTime::currentDateTimeUtc());
    if (kept) {
      std::lock_guard lock(jar_->mutex_);
      jar_->cookies_ = std::move(*kept);
    } else {
      // The engine still has them: the pages stay signed in, only the program's own requests
      // go without until a reply sets the cookies again.
      platform::log_line("main window", kept.error());
    }
  }
  auto* store = profile_->cookieStore();
  // context_ is the receiver, so both connections end when it is destroyed, which keeps `this`
  // from being used after that.
  QObject::connect(store, &QWebEngineCookieStore::cookieAdded, &context_,
                   [this](const QNetworkCookie& cookie) { added(cookie); });
  QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, &context_,
                   [this](const QNetworkCookie& cookie) { removed(cookie); });
  // Not loadAllCookies(): the engine of Qt 6.4 reports nothing for it, and it makes the
  // engine read its whole cookie database before the first page may have a single cookie.
}

void CookieMirror::added(const QNetworkCookie& cookie) {
  // Only a removal made just before this add counts: a cookie removed and added again with the
  // same identifier goes back to its old index, so its place in the order is kept.
  auto removed_before = std::exchange(last_removed_, std::nullopt);
  std::lock_guard lock(jar_->mutex_);
  auto& cookies = jar_->cookies_;
  auto same = std::find_if(cookies.begin(), cookies.end(),
                           [&](const auto& kept) { return kept.hasSameIdentifier(cookie); });
  // A cookie with the same identifier is overwritten in place.
  if (same != cookies.end()) {
    *same = cookie;
  } else if (removed_before && removed_before->first.hasSameIdentifier(cookie) &&
             removed_before->second <= cookies.size()) {
    cookies.insert(cookies.begin() + static_cast<std::ptrdiff_t>(removed_before->second), cookie);
  } else {
    cookies.push_back(cookie);
  }
}

void CookieMirror::removed(const QNetworkCookie& cookie) {
  std::lock_guard lock(jar_->mutex_);
  auto& cookies = jar_->cookies_;
  auto same = std::find_if(cookies.begin(), cookies.end(),
                           [&](const auto& kept) { return kept.hasSameIdentifier(cookie); });
  if (same == cookies.end()) return;
  // Keeps a copy and its index for the add that may follow.
  last_removed_.emplace(*same, static_cast<std::size_t>(same - cookies.begin()));
  cookies.erase(same);
}

}  // namespace mirl::qt
