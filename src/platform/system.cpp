#include "platform/system.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

extern char** environ;

namespace mirl::platform {
namespace {

constexpr const char* OPENER = "xdg-open";

void report_open_failure(std::string_view link, const std::string& error) {
  std::string line = "[mirl] open ";
  line.append(link).append(": ").append(error).append("\n");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Built by appending: GCC 12 warns falsely on chains of + over short strings.
std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

std::string spawn_error(int code) {
  return text({"can't start ", OPENER, ": ", std::strerror(code)});
}

// Reaps the opener and reports how it ended when that wasn't success.
void wait_for_opener(pid_t pid, std::string link) {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    report_open_failure(link, text({"can't wait for ", OPENER, ": ", std::strerror(errno)}));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    report_open_failure(link,
                        text({OPENER, " exited with code ", std::to_string(WEXITSTATUS(status))}));
  } else if (WIFSIGNALED(status)) {
    report_open_failure(link,
                        text({OPENER, " was ended by signal ", std::to_string(WTERMSIG(status))}));
  }
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::string computer_name() {
  return computer_name_for(this_platform(), environment_variable, host_name);
}

std::filesystem::path user_profile_dir() {
  return user_profile_dir_for(this_platform(), environment_variable);
}

void open_link(std::string_view link) {
  // The link is one argument of the opener, never shell text; a NUL would cut it short.
  if (link.find('\0') != std::string_view::npos) {
    report_open_failure(link, "the link holds a NUL character");
    return;
  }
  std::string argument(link);
  std::vector<char*> argv{const_cast<char*>(OPENER), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (int code = posix_spawn_file_actions_init(&actions); code != 0) {
    report_open_failure(link, spawn_error(code));
    return;
  }
  pid_t pid = -1;
  int code = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (code == 0) code = posix_spawnp(&pid, OPENER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) {
    report_open_failure(link, spawn_error(code));
    return;
  }
  // The opener may take a while (it can start the browser); the caller never waits for it.
  try {
    std::thread(wait_for_opener, pid, std::move(argument)).detach();
  } catch (const std::system_error& e) {
    report_open_failure(link, text({"can't wait for ", OPENER, ": ", e.what()}));
  }
}

}  // namespace mirl::platform
