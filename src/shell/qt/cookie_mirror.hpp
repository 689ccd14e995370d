#pragma once
// A copy of one web profile's cookie store, kept by the main thread and readable from any
// thread, so that the program can answer "which cookies would a request to this address
// carry" at once, without waiting for the main thread.

#include <QDateTime>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWebEngineProfile;

namespace mirl::qt {

// The cookies of `all` that a request to url carries (RFC 6265 5.4): domain and path match,
// secure ones only over https and wss, expired ones left out; longer paths first, then in
// the order of `all`.
std::vector<QNetworkCookie> cookies_for_request(const std::vector<QNetworkCookie>& all,
                                                const QUrl& url, const QDateTime& now);

// The mirrored cookies. The main thread changes them under the lock; a reader on any thread
// copies them out under it (each copy only shares the cookie's data) and looks at the copy.
class CookieJar {
 public:
  // Every cookie, oldest first (an overwritten cookie keeps its place).
  std::vector<QNetworkCookie> cookies() const;

 private:
  friend class CookieMirror;
  mutable std::mutex mutex_;
  std::vector<QNetworkCookie> cookies_;
};

// Which window's web view shows which jar, for readers on any thread; the main thread keeps
// it in step with the windows.
class WindowCookies {
 public:
  void attach(std::string label, std::shared_ptr<const CookieJar> jar);
  void detach(std::string_view label);
  void clear();
  // None when no window has that label.
  std::shared_ptr<const CookieJar> find(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const CookieJar>, std::less<>> jars_;
};

// Qt 6.4 reports the cookies that pages and the program set or remove (HttpOnly ones too),
// but not the ones its engine reads back from disk at a start: for a profile that keeps its
// data on disk, the mirror starts from the engine's cookie database instead.
class CookieMirror {
 public:
  // Starts mirroring at once; build it before the profile's first page loads anything, so
  // that the engine is not writing its database yet.
  explicit CookieMirror(QWebEngineProfile* profile);
  CookieMirror(const CookieMirror&) = delete;
  CookieMirror& operator=(const CookieMirror&) = delete;

  QWebEngineProfile* profile() const { return profile_; }
  // Every cookie, oldest first (an overwritten cookie keeps its place); any thread.
  std::vector<QNetworkCookie> cookies() const { return jar_->cookies(); }
  std::shared_ptr<const CookieJar> jar() const { return jar_; }

 private:
  void added(const QNetworkCookie& cookie);
  void removed(const QNetworkCookie& cookie);

  QWebEngineProfile* profile_;
  QObject context_;  // ends the signal connections with the mirror
  std::shared_ptr<CookieJar> jar_ = std::make_shared<CookieJar>();
  // Where the last removed cookie stood: the engine reports an overwrite as a removal
  // followed by an addition of the same cookie.
  std::optional<std::pair<QNetworkCookie, std::size_t>> last_removed_;
};

}  // namespace mirl::qt
