// Desktop notifications through a real private session bus (dbus-daemon) and a notification
// service that this test registers on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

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

// Records every call to it; answers Notify with an id, or not at all when told to hang.
class NotificationService : public QDBusVirtualObject {
 public:
  explicit NotificationService(bool answer) : answer_(answer) {}
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(message);
    }
    if (answer_) connection.send(message.createReply(QVariant::fromValue(7u)));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
  std::vector<QDBusMessage> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  bool answer_;
  mutable std::mutex mutex_;
  std::vector<QDBusMessage> calls_;
};

// The service on its own connection and thread, so that it answers while the caller blocks.
class ServiceOnBus {
 public:
  ServiceOnBus(const std::string& address, bool answer)
      : name_(QStringLiteral("notification-service %1").arg(++count_)), service_(answer) {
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
  EXPECT_EQ(args[2].toString(), "");
  EXPECT_EQ(args[3].toString(), "Mirl is still running");
  EXPECT_EQ(args[4].toString(), QString::fromUtf8("So it can tell you – ü"));
  EXPECT_EQ(args[7].toInt(), -1);
}

// The service may read the body as markup, so a server's "<" and "&" reach it escaped and show
// as written; the summary is plain text by the protocol and goes as it is.
TEST(Notifications, BodiesReachTheServiceEscaped) {
  PrivateBus bus;
  ServiceOnBus on_bus(bus.address(), true);
  ASSERT_TRUE(on_bus.registered());
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};

  struct Case {
    std::string body;
    QString sent;
  };
  const std::vector<Case> cases = {
      {"Ada <bot> asks: approve \"rm -rf\" & more?",
       "Ada &lt;bot&gt; asks: approve &quot;rm -rf&quot; &amp; more?"},
      {"<b>not bold</b> &amp; not an entity",
       "&lt;b&gt;not bold&lt;/b&gt; &amp;amp; not an entity"},
      {"Plain – ü", QString::fromUtf8("Plain – ü")},
  };
  for (std::size_t at = 0; at < cases.size(); ++at) {
    ASSERT_TRUE(shell.show_notification("Ada & <Bot>", cases[at].body));
    ASSERT_TRUE(test_support::wait_until([&] { return on_bus.service().calls().size() > at; }));
    const auto args = on_bus.service().calls()[at].arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[3].toString(), "Ada & <Bot>");
    EXPECT_EQ(args[4].toString(), cases[at].sent) << cases[at].body;
  }
}

// The caller never waits for the service: a service that never answers, or no service at
// all, is no failure of the call, which a waiting call would have reported after its limit.
TEST(Notifications, NeverWaitForTheService) {
  PrivateBus bus;
  BusAddress address(bus.address());
  QtShell shell{"com.lumerhoft.mirl.test"};
  auto unowned = shell.show_notification("t", "b");  // nobody owns the name
  EXPECT_TRUE(unowned.has_value()) << unowned.error();

  ServiceOnBus silent(bus.address(), false);
  ASSERT_TRUE(silent.registered());
  auto shown = shell.show_notification("t", "b");
  EXPECT_TRUE(shown.has_value()) << shown.error();
  ASSERT_TRUE(test_support::wait_until([&] { return silent.service().calls().size() == 1u; }));
  // Still unanswered, and the shell goes on.
  auto again = shell.show_notification("t2", "b2");
  EXPECT_TRUE(again.has_value());
  EXPECT_TRUE(test_support::wait_until([&] { return silent.service().calls().size() == 2u; }));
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
