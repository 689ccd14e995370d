// The Qt tests' main: one QApplication for the whole process, in a profile of its own so
// that the web engine never writes into the real user's folders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "shell/qt/page_scheme.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  mirl::testing::TempDir home;
  mirl::testing::TempDir runtime;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  mirl::qt::register_page_scheme();  // only before the application object exists
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
