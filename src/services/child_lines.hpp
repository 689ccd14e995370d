#pragma once
// The output lines of a child run with Bun (the lending agent, this computer's server), read
// from one of its pipes: split at line feeds without the carriage return before one, cut to
// a bounded length, and always valid UTF-8, so one odd line never stops the reading.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace mirl {

class App;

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

// What a child's output asks of the main thread, handed over in one task at a time and at
// most once per `spacing`, however fast the child writes: the task reads the newest state
// when it runs, so asks made while one waits are served by it, and states nobody could have
// seen are skipped.
class MainThreadPacer {
 public:
  using Clock = std::chrono::steady_clock;

  MainThreadPacer(Clock::duration spacing, std::function<void(App&)> work)
      : spacing_(spacing), work_(std::move(work)) {}
  MainThreadPacer(const MainThreadPacer&) = delete;
  MainThreadPacer& operator=(const MainThreadPacer&) = delete;

  // Any thread, once the newest state is stored. On the main thread (a person's click, not a
  // child) the work is done at once.
  void ask(App& app);
  // Whether a task is waiting to run.
  bool pending() const { return pending_.load(); }

 private:
  void run(App& app);

  const Clock::duration spacing_;
  const std::function<void(App&)> work_;
  std::atomic<bool> pending_{false};
  std::atomic<Clock::rep> not_before_{0};  // time since the clock's epoch, in its ticks
};

// Whether lines still coming from a child's pipes are acted on: each start of the child
// opens a new run, and a stop (or its end) closes it, so what a descendant that kept the
// pipes writes afterwards goes nowhere.
class ChildRuns {
 public:
  // A new run; the one before it is closed.
  std::uint64_t open() { return ++current_; }
  void close() { ++current_; }
  // Closes `run` only while it is the current one: a newer run stays open.
  void close(std::uint64_t run) { current_.compare_exchange_strong(run, run + 1); }
  bool is_current(std::uint64_t run) const { return current_.load() == run; }

 private:
  std::atomic<std::uint64_t> current_{0};
};

}  // namespace mirl
