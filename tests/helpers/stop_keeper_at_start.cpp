// Preloaded into a start's keeper: the keeper stops itself before it does anything, as when
// what its child runs first stops it (`kill -STOP $PPID`) before it could tell of the start.

#include <cerrno>
#include <csignal>
#include <cstring>

[[gnu::constructor]] static void stop_the_keeper() {
  if (std::strcmp(program_invocation_short_name, "mirl_keeper") == 0) ::raise(SIGSTOP);
}
