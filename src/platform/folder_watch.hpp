#pragma once
// The kernel's notifications (inotify) of changes to one folder's entries: a reader that
// keeps what it read can learn that a file changed without looking at the file each time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/spawn.hpp"

namespace mirl::platform {

struct FolderEvent {
  enum class Kind {
    entry,     // an entry was written, created, removed, renamed or changed its attributes
    ended,     // the folder was removed, renamed or unmounted: its watch tells no more
    overflow,  // the kernel dropped notifications: anything may have changed
  };
  Kind kind = Kind::entry;
  int watch = -1;    // the id `add` gave; -1 for an overflow
  std::string name;  // the entry's name; empty when the event is about the folder itself
};

class FolderWatch {
 public:
  // A descriptor that watches nothing yet; errors are the system's texts.
  static std::expected<FolderWatch, std::string> open();

  // Watches a folder (a link to one is refused) and gives the id its events carry. Adding
  // the same folder again gives the same id.
  std::expected<int, std::string> add(const std::filesystem::path& folder) const;
  void remove(int watch) const;

  // What is queued, without waiting; a burst larger than one call takes is left for the next.
  std::expected<std::vector<FolderEvent>, std::string> drain() const;

  // A descriptor of its own, for the run time, that is readable while events are queued.
  std::expected<boost::asio::posix::stream_descriptor, std::string> readiness(
      const boost::asio::any_io_executor& executor) const;

 private:
  explicit FolderWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace mirl::platform
