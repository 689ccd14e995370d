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
constexpr std::size_t LOGGED_LINK_BYTES = 512;

bool is_hidden_or_moving(char32_t c) {
  // C1 controls, line and paragraph separators, and the marks that reorder text on a terminal.
  return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

char32_t decode(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte(0) & kLeadMask[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// A link may come from a page: in a log line it shows no line ends, controls or broken
// UTF-8, and only so much of it.
std::string loggable(std::string_view link) {
  std::string out;
  while (!link.empty()) {
    if (out.size() >= LOGGED_LINK_BYTES) {
      out += "...";
      break;
    }
    std::size_t length = utf8_sequence_length(link);
    if (length == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(link[0]), 2);
      length = 1;
    } else if (length == 1) {
      char c = link[0];
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        append_hex(out, "\\x", static_cast<unsigned char>(c), 2);
      } else {
        out += c;
      }
    } else if (char32_t c = decode(link.substr(0, length)); is_hidden_or_moving(c)) {
      append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      out.append(link.substr(0, length));
    }
    link.remove_prefix(length);
  }
  return out;
}

void report_open_failure(std::string_view link, const std::string& error) {
  log_line("open " + loggable(link), error);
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

std::string os_error_text(int error) { return std::system_category().message(error); }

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
  // The opener's own messages would add to the one line a failure writes; they are dropped.
  int code = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (code == 0) code = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }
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

void log_line(std::string_view area, std::string_view detail) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string text;
  auto start_line = [&] {
    text += "[mirl] ";
    text += area;
    text += ": ";
  };
  start_line();
  // Each line of the detail (a child's error output) is a line of its own, so none passes for
  // the program's; control characters, which a terminal would act on, show as U+FFFD.
  for (std::size_t at = 0; at < detail.size(); ++at) {
    const auto c = static_cast<unsigned char>(detail[at]);
    const bool line_end =
        c == '\n' || (c == '\r' && at + 1 < detail.size() && detail[at + 1] == '\n');
    if (line_end) {
      if (c == '\r') ++at;
      if (at + 1 == detail.size()) break;  // the detail's own last line end
      text += '\n';
      start_line();
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      text += REPLACEMENT;
    } else if (c == 0xc2 && at + 1 < detail.size() &&
               static_cast<unsigned char>(detail[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(detail[at + 1]) <= 0x9f) {
      text += REPLACEMENT;  // U+0080 to U+009F, the C1 controls
      ++at;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '\n';
  // Standard error is where a failure would be told: there is nowhere left to tell it.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) std::clearerr(stderr);
  std::fflush(stderr);
}

}  // namespace mirl::platform
