#include "platform/child_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace mirl::platform {

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL can't be caught, so the wait is short; it keeps no zombie behind.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace mirl::platform
