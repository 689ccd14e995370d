#pragma once
// The web engine's own cookie database, read without the engine: Qt 6.4 does not report the
// cookies that its engine loads from disk, so the program reads them itself.

#include <QDateTime>
#include <QNetworkCookie>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mirl::qt {

// The cookies kept in the engine's SQLite file (a profile's "Cookies"), oldest first. Left
// out: expired ones, partitioned ones, and ones kept only encrypted (there is no key to read
// them with). No file gives none; a file that cannot be read gives the reason. Never writes.
std::expected<std::vector<QNetworkCookie>, std::string> read_cookie_database(
    const std::filesystem::path& file, const QDateTime& now);

}  // namespace mirl::qt
