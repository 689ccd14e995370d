// The yardstick of the start-up benchmark: a bare web engine window that loads one page in a
// named profile kept on disk, as the program's main window does, and nothing else.
// Usage: bare_window <url> <profile folder>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <cstdio>

namespace {

int signal_fds[2] = {-1, -1};

void on_term(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signal_fds[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_window <url> <profile folder>\n");
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  // Ends as cleanly as the program does on SIGTERM, so a kept profile is left the same way.
  if (::pipe2(signal_fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  QSocketNotifier notifier(signal_fds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  ::signal(SIGTERM, on_term);

  const QString folder = QString::fromLocal8Bit(argv[2]);
  auto* profile = new QWebEngineProfile(QStringLiteral("main"), &app);
  profile->setPersistentStoragePath(folder);
  profile->setCachePath(folder + QStringLiteral("/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(&window);
  layout->addWidget(view);
  view->setPage(new QWebEnginePage(profile, view));
  window.resize(1280, 820);
  view->load(QUrl(QString::fromLocal8Bit(argv[1])));
  window.show();

  const int code = app.exec();
  delete view;  // the page goes before its profile
  return code;
}
