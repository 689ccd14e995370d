#include "shell/qt/notifications.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace mirl::qt {
namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString OBJECT = QStringLiteral("/org/freedesktop/Notifications");

// How long the bus keeps the call open for an answer nobody waits for.
constexpr int kCallTimeoutMs = 2000;
// How long notifications wait for the service to say whether it reads markup; a service
// started on demand may take a while, and without an answer they go as plain text.
constexpr int kCapabilitiesTimeoutMs = 3000;
// Notifications held while the service is asked; beyond that the oldest are dropped.
constexpr std::size_t kWaitingLimit = 16;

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

struct Notification {
  QString identifier;
  QString title;
  QString body;  // plain text
};

// What the notification service on one bus said about markup. Main thread only.
struct ServiceMarkup {
  std::optional<bool> markup;  // unknown until the service has answered
  bool asking = false;
  std::deque<Notification> waiting;       // for the answer
  QPointer<QDBusServiceWatcher> watcher;  // forgets the answer when another service takes over
  // Owner changes seen so far, and the unique name of the owner the latest one named: an
  // answer to a question asked before a change counts only when that owner gave it.
  std::uint64_t changes = 0;
  QString owner;
};

// Keyed by the connection's name.
std::map<QString, ServiceMarkup>& services() {
  static std::map<QString, ServiceMarkup> services;
  return services;
}

void send(const QDBusConnection& bus, const Notification& notification, bool markup) {
  auto call = QDBusMessage::createMethodCall(SERVICE, OBJECT, SERVICE, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), notification.identifier);
  // A service that reads markup would take a "<" or "&" of the text for markup.
  call << QStringLiteral("Mirl") << 0u << notification.identifier << notification.title
       << (markup ? notification.body.toHtmlEscaped() : notification.body) << QStringList() << hints
       << -1;
  // Sent without waiting: a service that hangs must not hold the main thread. Its answer
  // would change nothing, so it is left unread.
  bus.asyncCall(call, kCallTimeoutMs);
}

// Errors that say nothing about the service itself (it isn't there yet, or didn't answer in
// time): the next notification asks again.
bool passing(QDBusError::ErrorType type) {
  switch (type) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
    case QDBusError::NoNetwork:
    case QDBusError::NoMemory:
    case QDBusError::LimitsExceeded:
    case QDBusError::AccessDenied:
      return true;
    default:
      return false;
  }
}

void ask_capabilities(const QDBusConnection& bus, ServiceMarkup& service);

void answered(const QString& bus_name, QDBusPendingCallWatcher& call, std::uint64_t asked_at) {
  auto& service = services()[bus_name];
  service.asking = false;
  const QDBusPendingReply<QStringList> reply = call;
  std::optional<bool> said;
  if (!reply.isError()) {
    said = reply.value().contains(QStringLiteral("body-markup"));
  } else if (!passing(reply.error().type())) {
    said = false;  // it answered, and not with capabilities
  }
  // A service that has lost the name since may still answer; what it reads is not what its
  // successor reads, so the successor is asked.
  if (said && service.changes != asked_at && call.reply().service() != service.owner) {
    if (!service.waiting.empty()) ask_capabilities(QDBusConnection(bus_name), service);
    return;
  }
  if (said) service.markup = said;
  const bool markup = service.markup.value_or(false);
  const QDBusConnection bus(bus_name);
  for (const auto& notification : std::exchange(service.waiting, {})) {
    send(bus, notification, markup);
  }
}

void ask_capabilities(const QDBusConnection& bus, ServiceMarkup& service) {
  const QString bus_name = bus.name();
  if (!service.watcher) {
    service.watcher = new QDBusServiceWatcher(
        SERVICE, bus, QDBusServiceWatcher::WatchForOwnerChange, QCoreApplication::instance());
    QObject::connect(service.watcher, &QDBusServiceWatcher::serviceOwnerChanged, service.watcher,
                     [bus_name](const QString&, const QString&, const QString& new_owner) {
                       auto& changed = services()[bus_name];
                       changed.markup.reset();
                       ++changed.changes;
                       changed.owner = new_owner;
                     });
  }
  service.asking = true;
  const std::uint64_t asked_at = service.changes;
  auto call =
      QDBusMessage::createMethodCall(SERVICE, OBJECT, SERVICE, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCapabilitiesTimeoutMs),
                                              QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [bus_name, asked_at](QDBusPendingCallWatcher* done) {
                     answered(bus_name, *done, asked_at);
                     done->deleteLater();
                   });
}

// On the main thread, where the answers arrive.
void deliver(const QString& bus_name, Notification notification) {
  const QDBusConnection bus(bus_name);
  auto& service = services()[bus_name];
  if (service.markup) {
    send(bus, notification, *service.markup);
    return;
  }
  if (service.waiting.size() >= kWaitingLimit) service.waiting.pop_front();
  service.waiting.push_back(std::move(notification));
  if (!service.asking) ask_capabilities(bus, service);
}

}  // namespace

std::expected<void, std::string> show_desktop_notification(std::string_view identifier,
                                                           std::string_view title,
                                                           std::string_view body) {
  auto bus = session_bus();
  if (!bus.isConnected()) {
    const auto why = bus.lastError().message();
    return std::unexpected("there is no session bus to show notifications on" +
                           (why.isEmpty() ? std::string() : ": " + why.toStdString()));
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return std::unexpected(std::string("there is no application to notify"));
  Notification notification{from_utf8(identifier), from_utf8(title), from_utf8(body)};
  if (QThread::currentThread() == app->thread()) {
    deliver(bus.name(), std::move(notification));
  } else {
    QMetaObject::invokeMethod(
        app, [name = bus.name(), notification] { deliver(name, notification); },
        Qt::QueuedConnection);
  }
  return {};
}

}  // namespace mirl::qt
