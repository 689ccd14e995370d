#include "shell/qt/notifications.hpp"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace mirl::qt {
namespace {

// How long the bus keeps the call open for an answer nobody waits for.
constexpr int kCallTimeoutMs = 2000;

QString from_utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The bus library reads the session bus address once per process; reading it at each call
// finds a bus that was started (or moved) after the program.
QDBusConnection session_bus() {
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty()) return QDBusConnection::sessionBus();
  const QString name = QStringLiteral("mirl-notifications ") + QString::fromUtf8(address);
  auto connection = QDBusConnection::connectToBus(QString::fromUtf8(address), name);
  // A failed connection would stay registered under its name: drop it so the next call tries
  // again.
  if (!connection.isConnected()) QDBusConnection::disconnectFromBus(name);
  return connection;
}

// The service may read a body as markup: the text is escaped so it shows as written.
QString body_text(std::string_view text) { return from_utf8(text).toHtmlEscaped(); }

}  // namespace

std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body) {
  auto bus = session_bus();
  if (!bus.isConnected()) {
    const auto why = bus.lastError().message();
    return std::unexpected("there is no session bus to show notifications on" +
                           (why.isEmpty() ? std::string() : ": " + why.toStdString()));
  }
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QStringLiteral("Notify"));
  call << QStringLiteral("Mirl") << 0u << QString() << from_utf8(title) << body_text(body)
       << QStringList() << QVariantMap() << -1;
  // Sent without waiting: the caller may be the main thread, and a service that hangs must
  // not hold it. Its answer would change nothing, so it is left unread.
  const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
  if (pending.isFinished() && pending.isError()) {
    return std::unexpected("the notification could not be sent: " +
                           pending.error().message().toStdString());
  }
  return {};
}

}  // namespace mirl::qt
