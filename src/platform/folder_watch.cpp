/*
 * Wraps one inotify descriptor that reports changes to the entries of the folders added to it.
 * open makes the descriptor and add registers each folder, giving an id that its events carry. The
 * caller waits on the copy that readiness gives, then calls drain, which turns the kernel's
 * variable-length records into FolderEvents. Every method works on the same descriptor, so one
 * open watch serves all its folders.
 */
#include "platform/folder_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/system.hpp"

namespace mirl::platform {

namespace {

// Masks that make an event about an entry; any other mask is dropped in drain unless it is an
// overflow or a folder end.
constexpr std::uint32_t ENTRY_CHANGES =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY;
// IN_IGNORED is included because the kernel sends it whenever a watch ends, remove() included, so
// every ended watch reports as ended.
constexpr std::uint32_t FOLDER_ENDS = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// Reads per drain: a flood of events can't hold the caller; what is left stays readable.
constexpr int READS_PER_DRAIN = 16;

}  // namespace

std::expected<FolderWatch, std::string> FolderWatch::open() {
  // Nonblocking, so a read of an empty queue fails with EAGAIN, which drain takes as the end of
  // what is queued.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return FolderWatch(UniqueFd(fd));
}

std::expected<int, std::string> FolderWatch::add(const std::filesystem::path& folder) const {
  const int watch = ::inotify_add_watch(fd_.get(), folder.c_str(),
                                        ENTRY_CHANGES | FOLDER_ENDS | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (watch < 0) return std::unexpected(os_error_text(errno));
  return watch;
}

void FolderWatch::remove(int watch) const { ::inotify_rm_watch(fd_.get(), watch); }

std::expected<std::vector<FolderEvent>, std::string> FolderWatch::drain() const {
  std::vector<FolderEvent> events;
  alignas(inotify_event) char buffer[8192];
  for (int reads = 0; reads < READS_PER_DRAIN; ++reads) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    // Each record is a fixed header followed by head.len bytes of padded name; the loop stops once
    // no whole header is left in what was read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event head;
      std::memcpy(&head, buffer + at, sizeof head);
      const char* name = buffer + at + sizeof head;
      at += static_cast<ssize_t>(sizeof head + head.len);
      // A record whose name would run past the bytes read ends the parse of this buffer.
      if (at > got) break;
      FolderEvent event{.watch = head.wd};
      // Overflow is tested first: its record carries watch -1 and no name.
      if (head.mask & IN_Q_OVERFLOW) {
        event.kind = FolderEvent::Kind::overflow;
      } else if (head.mask & FOLDER_ENDS) {
        event.kind = FolderEvent::Kind::ended;
      } else if (!(head.mask & ENTRY_CHANGES)) {
        continue;
      }
      // The name is padded with NULs up to len.
      if (head.len > 0) event.name.assign(name, ::strnlen(name, head.len));
      events.push_back(std::move(event));
    }
  }
  return events;
}

std::expected<boost::asio::posix::stream_descriptor, std::string> FolderWatch::readiness(
    const boost::asio::any_io_executor& executor) const {
  // A duplicate shares the queue but is closed by the stream_descriptor that owns it, while fd_
  // stays with the watch.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error_text(errno));
  try {
    return boost::asio::posix::stream_descriptor(executor, copy);
  } catch (const boost::system::system_error& error) {
    ::close(copy);
    return std::unexpected(error.code().message());
  }
}

}  // namespace mirl::platform
