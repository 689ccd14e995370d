// Desktop notifications through a real private session bus (dbus-daemon) and a notification
// service that this test registers on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "link/connection.hpp"
#include "link/server.hpp"
#include "qt_support.hpp"
#include "runtime/runtime.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A session bus of the test's own, with no services to start on demand.
class PrivateBus {
 public:
  PrivateBus() {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string command =
        "dbus-daemon --config-file=" + config.string() + " --print-address=1 --print-pid=1 --fork";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("dbus-daemon did not start");
    char line[1024] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = line;
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
      address_.pop_back();
    }
    if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon gave no address");
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  std::string address_;
  int pid_ = 0;
};

// Records every call to it. Answers Notify with an id and GetCapabilities with its
// capabilities (or, with none, an error as for a method it lacks); answers nothing when told to
// hang. Told to answer late, it keeps the questions until answer_late().
class NotificationService : public QDBusVirtualObject {
 public:
  NotificationService(bool answer, std::optional<QStringList> capabilities, bool late = false)
      : answer_(answer), late_(late), capabilities_(std::move(capabilities)) {}
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const bool question = message.member() == "GetCapabilities";
    {
      std::lock_guard lock(mutex_);
      (question ? asked_ : calls_).push_back(message);
      if (question && late_) {
        held_.emplace_back(message, connection);
        return true;
      }
    }
    if (!answer_) return true;
    if (!question) {
      connection.send(message.createReply(QVariant::fromValue(7u)));
    } else {
      answer(message, connection);
    }
    return true;
  }
  // Answers the questions kept so far.
  void answer_late() {
    std::vector<std::pair<QDBusMessage, QDBusConnection>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (const auto& [message, connection] : held) answer(message, connection);
  }
  QString introspect(const QString&) const override { return {}; }
  void answer(const QDBusMessage& question, const QDBusConnection& connection) const {
    if (capabilities_) {
      connection.send(question.createReply(QVariant::fromValue(*capabilities_)));
    } else {
      connection.send(question.createErrorReply(QDBusError::UnknownMethod, "no such method"));
    }
  }
  // Every call but GetCapabilities.
  std::vector<QDBusMessage> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  bool answer_;
  bool late_;
  std::optional<QStringList> capabilities_;
  mutable std::mutex mutex_;
  std::vector<QDBusMessage> calls_;
  std::vector<QDBusMessage> asked_;
  std::vector<std::pair<QDBusMessage, QDBusConnection>> held_;
};

const QStringList WITH_MARKUP{"actions", "body", "body-markup", "persistence"};

// The service on its own connection and thread, so that it answers while the caller blocks.
class ServiceOnBus {
 public:
  ServiceOnBus(const std::string& address, bool answer,
               std::optional<QStringList> capabilities = WITH_MARKUP, bool late = false)
      : name_(QStringLiteral("notification-service %1").arg(++count_)),
        service_(answer, std::move(capabilities), late) {
    thread_.start();
    service_.moveToThread(&thread_);
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
    registered_ =
        bus.isConnected() &&
        bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &service_) &&
        bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }
  ~ServiceOnBus() {
    QDBusConnection::disconnectFromBus(name_);
    thread_.quit();
    thread_.wait();
  }
  bool registered() const { return registered_; }
  const NotificationService& service() const { return service_; }
  NotificationService& service() { return service_; }
  // Gives up the service's name and stays on the bus.
  bool release_name() {
    return QDBusConnection(name_).unregisterService(
        QStringLiteral("org.freedesktop.Notifications"));
  }

 private:
  static inline int count_ = 0;
  QString name_;
  QThread thread_;
  NotificationService service_;
  bool registered_ = false;
};

TEST(Notifications, ReachTheServiceAsAFreedesktopNotify) {
  PrivateBus bus;
  ServiceOnBus on_bus(bus.address(), true);
  ASSERT_TRUE(on_bus.registered());
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};

  auto shown = shell.show_notification("Mirl is still running", "So it can tell you – ü");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  ASSERT_TRUE(test_support::wait_until([&] { return !on_bus.service().calls().empty(); }));
  const auto calls = on_bus.service().calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls.front();
  EXPECT_EQ(call.interface(), "org.freedesktop.Notifications");
  EXPECT_EQ(call.member(), "Notify");
  EXPECT_EQ(call.signature(), "susssasa{sv}i");
  const auto args = call.arguments();
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[0].toString(), "Mirl");
  EXPECT_EQ(args[1].toUInt(), 0u);
  // The icon and the menu entry installed under the program's identifier.
  EXPECT_EQ(args[2].toString(), "com.lumerhoft.mirl.test");
  EXPECT_EQ(args[3].toString(), "Mirl is still running");
  EXPECT_EQ(args[4].toString(), QString::fromUtf8("So it can tell you – ü"));
  const auto hints = qdbus_cast<QVariantMap>(args[6]);
  EXPECT_EQ(hints.value("desktop-entry").toString(), "com.lumerhoft.mirl.test");
  EXPECT_EQ(args[7].toInt(), -1);
}

// A service that reads markup (its capabilities say "body-markup") gets the body escaped, so
// that a server's "<" and "&" show as written; any other gets it as written, as it shows bodies
// as plain text. The summary is plain text by the protocol and goes as it is. The service is
// asked once.
TEST(Notifications, BodiesAreEscapedOnlyForAServiceThatReadsMarkup) {
  struct Body {
    std::string text;
    QString escaped;
  };
  const std::vector<Body> bodies = {
      {"Ada <bot> asks: approve \"rm -rf\" & more?",
       "Ada &lt;bot&gt; asks: approve &quot;rm -rf&quot; &amp; more?"},
      {"<b>not bold</b> &amp; not an entity",
       "&lt;b&gt;not bold&lt;/b&gt; &amp;amp; not an entity"},
      {"Pick \"Restart to update\"", "Pick &quot;Restart to update&quot;"},
      {"Plain – ü", QString::fromUtf8("Plain – ü")},
  };
  struct Service {
    std::string name;
    std::optional<QStringList> capabilities;  // none: GetCapabilities fails
    bool escaped;
  };
  const Service services[] = {
      {"with body-markup", WITH_MARKUP, true},
      {"without body-markup", QStringList{"actions", "body", "body-hyperlinks"}, false},
      {"with no capabilities", QStringList{}, false},
      {"without GetCapabilities", std::nullopt, false},
  };
  for (const auto& service : services) {
    SCOPED_TRACE(service.name);
    PrivateBus bus;
    ServiceOnBus on_bus(bus.address(), true, service.capabilities);
    ASSERT_TRUE(on_bus.registered());
    BusAddress address(bus.address());
    QtShell shell{"com.lumerhoft.mirl.test"};
    for (std::size_t at = 0; at < bodies.size(); ++at) {
      ASSERT_TRUE(shell.show_notification("Ada & <Bot>", bodies[at].text));
      ASSERT_TRUE(test_support::wait_until([&] { return on_bus.service().calls().size() > at; }));
      const auto args = on_bus.service().calls()[at].arguments();
      ASSERT_EQ(args.size(), 8);
      EXPECT_EQ(args[3].toString(), "Ada & <Bot>");
      EXPECT_EQ(args[4].toString(),
                service.escaped ? bodies[at].escaped : QString::fromStdString(bodies[at].text))
          << bodies[at].text;
    }
    EXPECT_EQ(on_bus.service().asked(), 1u);
  }
}

// Notifications sent one after the other before the answer wait for it together, in order.
TEST(Notifications, NotificationsSentBeforeTheAnswerGoInOrderAfterIt) {
  PrivateBus bus;
  ServiceOnBus on_bus(bus.address(), true, QStringList{"body"});
  ASSERT_TRUE(on_bus.registered());
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  for (const char* body : {"one & only", "two", "three"}) {
    ASSERT_TRUE(shell.show_notification("t", body));
  }
  ASSERT_TRUE(test_support::wait_until([&] { return on_bus.service().calls().size() == 3u; }));
  const auto calls = on_bus.service().calls();
  EXPECT_EQ(calls[0].arguments()[4].toString(), "one & only");
  EXPECT_EQ(calls[1].arguments()[4].toString(), "two");
  EXPECT_EQ(calls[2].arguments()[4].toString(), "three");
  EXPECT_EQ(on_bus.service().asked(), 1u);
}

// Another service taking over the name is asked again: what the first said no longer holds.
TEST(Notifications, AServiceThatTakesOverIsAskedAgain) {
  PrivateBus bus;
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  {
    ServiceOnBus first(bus.address(), true, WITH_MARKUP);
    ASSERT_TRUE(first.registered());
    ASSERT_TRUE(shell.show_notification("t", "a & b"));
    ASSERT_TRUE(test_support::wait_until([&] { return first.service().calls().size() == 1u; }));
    EXPECT_EQ(first.service().calls()[0].arguments()[4].toString(), "a &amp; b");
  }
  ServiceOnBus second(bus.address(), true, QStringList{"body"});
  ASSERT_TRUE(second.registered());
  // The bus tells of the change on its own time.
  test_support::wait_until([] { return false; }, std::chrono::milliseconds(500));
  ASSERT_TRUE(shell.show_notification("t", "a & b"));
  ASSERT_TRUE(test_support::wait_until([&] { return second.service().calls().size() == 1u; }));
  EXPECT_EQ(second.service().calls()[0].arguments()[4].toString(), "a & b");
  EXPECT_EQ(second.service().asked(), 1u);
}

// The answer of a service that loses the name before it answers is not its successor's: the
// successor is asked, and a plain one gets the bodies as written.
TEST(Notifications, ALateAnswerOfAServiceThatLostTheNameIsNotKept) {
  PrivateBus bus;
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  ServiceOnBus first(bus.address(), true, WITH_MARKUP, true);
  ASSERT_TRUE(first.registered());
  ASSERT_TRUE(shell.show_notification("t", "a & b"));
  ASSERT_TRUE(test_support::wait_until([&] { return first.service().asked() == 1u; }));

  ASSERT_TRUE(first.release_name());
  ServiceOnBus second(bus.address(), true, QStringList{"body"});
  ASSERT_TRUE(second.registered());
  // The bus tells of the change on its own time.
  test_support::wait_until([] { return false; }, std::chrono::milliseconds(300));
  first.service().answer_late();

  ASSERT_TRUE(test_support::wait_until([&] { return second.service().calls().size() == 1u; }));
  EXPECT_EQ(second.service().calls()[0].arguments()[4].toString(), "a & b");
  ASSERT_TRUE(shell.show_notification("t", "c < d"));
  ASSERT_TRUE(test_support::wait_until([&] { return second.service().calls().size() == 2u; }));
  EXPECT_EQ(second.service().calls()[1].arguments()[4].toString(), "c < d");
  EXPECT_EQ(second.service().asked(), 1u);
  EXPECT_TRUE(first.service().calls().empty());
}

// The caller never waits for the service: a service that never answers, or no service at
// all, is no failure of the call, which a waiting call would have reported after its limit.
// Unanswered, the question is asked again with the next notification.
TEST(Notifications, NeverWaitForTheService) {
  PrivateBus bus;
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  auto unowned = shell.show_notification("t", "a");  // nobody owns the name
  EXPECT_TRUE(unowned.has_value()) << unowned.error();
  // The bus answers for the missing service; meanwhile that notification waits.
  test_support::wait_until([] { return false; }, std::chrono::milliseconds(300));

  ServiceOnBus silent(bus.address(), false);
  ASSERT_TRUE(silent.registered());
  auto shown = shell.show_notification("t", "b");
  EXPECT_TRUE(shown.has_value()) << shown.error();
  ASSERT_TRUE(test_support::wait_until([&] { return silent.service().calls().size() == 1u; }));
  EXPECT_EQ(silent.service().calls()[0].arguments()[4].toString(), "b");
  // Still unanswered, and the shell goes on.
  auto again = shell.show_notification("t2", "b2");
  EXPECT_TRUE(again.has_value());
  EXPECT_TRUE(test_support::wait_until([&] { return silent.service().calls().size() == 2u; }));
  EXPECT_EQ(silent.service().asked(), 2u);
}

// While the service keeps its answer to itself, what waits for it is bounded: the newest go.
TEST(Notifications, WhatWaitsForASilentServiceIsBounded) {
  PrivateBus bus;
  ServiceOnBus silent(bus.address(), false);
  ASSERT_TRUE(silent.registered());
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(shell.show_notification("t", "n" + std::to_string(i)));
  }
  ASSERT_TRUE(test_support::wait_until([&] { return !silent.service().calls().empty(); }));
  test_support::wait_until([] { return false; }, std::chrono::milliseconds(300));
  const auto calls = silent.service().calls();
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls.front().arguments()[4].toString(), "n24");
  EXPECT_EQ(calls.back().arguments()[4].toString(), "n39");
  EXPECT_EQ(silent.service().asked(), 1u);
}

TEST(Notifications, FailWithoutABus) {
  testing::TempDir dir;
  QtShell shell{"com.lumerhoft.mirl.test"};
  BusAddress address("unix:path=" + (dir.path() / "no-bus").string());
  auto shown = shell.show_notification("t", "b");
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().starts_with("there is no session bus to show notifications on"))
      << shown.error();
}

// The live connection shows its notifications from the run time's blocking pool.
TEST(Notifications, TheLiveConnectionsReachTheServiceOffTheMainThread) {
  PrivateBus bus;
  ServiceOnBus on_bus(bus.address(), true);
  ASSERT_TRUE(on_bus.registered());
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  runtime::Runtime runtime{1, 1};
  App app;
  app.attach(shell);
  app.attach(runtime);
  app.manage(std::make_shared<Server>());

  runtime.block_on(notify_throttled(app, "thread-1", "Ada is asking first", "May I?"));
  runtime.block_on(notify_throttled(app, "thread-1", "Ada is asking first", "Again"));
  // Sent without waiting for the service: give a second call time to arrive, were there one.
  ASSERT_TRUE(test_support::wait_until([&] { return !on_bus.service().calls().empty(); }));
  test_support::wait_until([] { return false; }, std::chrono::milliseconds(300));
  const auto calls = on_bus.service().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member(), "Notify");
  EXPECT_EQ(calls[0].arguments()[3].toString(), "Ada is asking first");
  EXPECT_EQ(calls[0].arguments()[4].toString(), "May I?");
}

TEST(Notifications, AMissingServiceIsIgnoredByTheLiveConnection) {
  PrivateBus bus;
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  runtime::Runtime runtime{1, 1};
  App app;
  app.attach(shell);
  app.attach(runtime);
  app.manage(std::make_shared<Server>());
  EXPECT_NO_THROW(runtime.block_on(notify_throttled(app, "", "Mirl", "Nobody listens")));
  EXPECT_EQ(app.state<Server>().notified.get().size(), 1u);
}

}  // namespace
}  // namespace mirl::qt
