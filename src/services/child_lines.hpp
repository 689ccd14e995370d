#pragma once
// The output lines of a child run with Bun (the lending agent, this computer's server), read
// from one of its pipes: split at line feeds without the carriage return before one, cut to
// a bounded length, and always valid UTF-8, so one odd line never stops the reading.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace mirl {

// Longer lines are cut to this many bytes, at a character boundary; the rest up to the line
// feed is dropped.
inline constexpr std::size_t CHILD_LINE_LIMIT = 16 * 1024;

struct ChildLine {
  std::string text;       // valid UTF-8, without its line end
  bool repaired = false;  // bytes that weren't UTF-8 became U+FFFD
  bool operator==(const ChildLine&) const = default;
};

// Turns bytes, as they arrive, into lines. It looks at each byte once and holds at most one
// line's worth of them, however long a line runs without its line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = CHILD_LINE_LIMIT) : limit_(limit) {}

  // The lines these bytes complete, in order.
  std::vector<ChildLine> feed(std::string_view bytes);
  // At the end of the stream: the last line, when it had no line feed.
  std::optional<ChildLine> finish();
  // The bytes held for the line not yet complete.
  std::size_t held() const { return line_.size(); }

 private:
  ChildLine take();

  std::size_t limit_;
  std::string line_;
  bool cut_ = false;  // the line outgrew the limit
};

// Reads the pipe until it ends (or fails) and hands each line over as it comes.
boost::asio::awaitable<void> read_child_lines(platform::UniqueFd stream,
                                              std::function<void(ChildLine)> on_line);

}  // namespace mirl
