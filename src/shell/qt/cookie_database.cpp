/*
 * Reads the web engine's SQLite cookie file directly and turns its rows into QNetworkCookie
 * values. The file is opened read-only and queried once for unpartitioned cookies, and each row is
 * then checked and converted: rows holding only an encrypted value and rows already expired are
 * skipped. The handle and the statement are held in unique_ptrs with custom deleters, so every
 * early return closes them.
 */
#include "shell/qt/cookie_database.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <system_error>

namespace mirl::qt {
namespace {

// More than the engine itself keeps (about 3300 cookies); a bigger file is not its own.
constexpr int MAX_COOKIES = 10000;
// The engine may be writing it (a copy of the program still ending): wait that long at most.
constexpr int BUSY_TIMEOUT_MS = 2000;
// The engine's times count microseconds from 1601-01-01 UTC.
constexpr std::int64_t EPOCH_1601_TO_1970_MS = 11644473600000;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Copies the column into a QByteArray, because SQLite's pointer is only valid until the next step.
// A NULL or empty column gives an empty array.
QByteArray column_bytes(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return {};
  return QByteArray(static_cast<const char*>(data), size);
}

QString column_text(sqlite3_stmt* statement, int column) {
  return QString::fromUtf8(column_bytes(statement, column));
}

// Any value other than 0, 1 or 2 falls back to Default.
QNetworkCookie::SameSite same_site(int engine_value) {
  switch (engine_value) {
    case 0:
      return QNetworkCookie::SameSite::None;
    case 1:
      return QNetworkCookie::SameSite::Lax;
    case 2:
      return QNetworkCookie::SameSite::Strict;
    default:
      return QNetworkCookie::SameSite::Default;
  }
}

}  // namespace

std::expected<std::vector<QNetworkCookie>, std::string> read_cookie_database(
    const std::filesystem::path& file, const QDateTime& now) {
  std::error_code error;
  // exists() also returns false when it fails with an error, so an unreadable folder gives no
  // cookies rather than a failure.
  if (!std::filesystem::exists(file, error)) return std::vector<QNetworkCookie>{};
  const std::string failed = "the web view's cookies in " + file.string() + " can't be read: ";

  sqlite3* opened = nullptr;
  const int open_result = sqlite3_open_v2(file.string().c_str(), &opened,
                                          SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped even when opening failed, since SQLite may still hand back a handle that has to be
  // closed.
  std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (open_result != SQLITE_OK) {
    // The handle's message is used when there is a handle; otherwise the text for the result code.
    return std::unexpected(failed + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_result)));
  }
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);

  // An empty top_frame_site_key leaves out partitioned cookies. Sorting by creation time, then
  // rowid, gives oldest first with a fixed order for ties.
  static constexpr char QUERY[] =
      "SELECT host_key, name, value, encrypted_value, path, expires_utc, is_secure, is_httponly, "
      "has_expires, samesite FROM cookies WHERE top_frame_site_key = '' "
      "ORDER BY creation_utc, rowid LIMIT ?";
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db.get(), QUERY, -1, &prepared, nullptr) != SQLITE_OK) {
    return std::unexpected(failed + sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
  // A file with more rows gives only its 10000 oldest cookies.
  sqlite3_bind_int(statement.get(), 1, MAX_COOKIES);

  const std::int64_t now_ms = now.toMSecsSinceEpoch();
  std::vector<QNetworkCookie> cookies;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = statement.get();
    QByteArray value = column_bytes(row, 2);
    // Only rows with an empty plain value and a non-empty encrypted value are skipped; a row with
    // both empty is kept with an empty value.
    if (value.isEmpty() && sqlite3_column_bytes(row, 3) > 0) continue;  // encrypted only
    QNetworkCookie cookie(column_bytes(row, 1), value);
    // A Domain cookie's host key starts with "."; a host-only cookie's is the bare host, as the
    // engine reports them too.
    cookie.setDomain(column_text(row, 0));
    cookie.setPath(column_text(row, 4));
    cookie.setSecure(sqlite3_column_int(row, 6) != 0);
    cookie.setHttpOnly(sqlite3_column_int(row, 7) != 0);
    cookie.setSameSitePolicy(same_site(sqlite3_column_int(row, 9)));
    if (sqlite3_column_int(row, 8) != 0) {  // otherwise a session cookie, kept on purpose
      // Microseconds since 1601 become milliseconds since 1970: 13,000,000,000,000,000 / 1000 −
      // 11,644,473,600,000 = 1,355,526,400,000.
      const std::int64_t expires_ms = sqlite3_column_int64(row, 5) / 1000 - EPOCH_1601_TO_1970_MS;
      // A cookie that expires exactly now is dropped.
      if (expires_ms <= now_ms) continue;
      cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(expires_ms, Qt::UTC));
    }
    cookies.push_back(std::move(cookie));
  }
  // A read error midway discards the cookies read so far.
  if (step != SQLITE_DONE) return std::unexpected(failed + sqlite3_errmsg(db.get()));
  return cookies;
}

}  // namespace mirl::qt
