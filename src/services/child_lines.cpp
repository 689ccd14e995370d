/*
 * Turns a child's pipe bytes into bounded, valid UTF-8 lines, and hands a child's work to the main
 * thread at a paced rate. read_child_lines wraps the descriptor in an asio stream and feeds each
 * block it reads to one LineSplitter, passing on every line that block completes; at the end,
 * finish hands over a last line that had no line feed. MainThreadPacer::ask does the work at once
 * on the main thread; from any other thread it queues one task, delayed until `not_before_`, and
 * that task clears `pending_` and then runs the work.
 */
#include "services/child_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "app/app.hpp"
#include "net/url_parts.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

constexpr std::size_t READ_BLOCK = 8 * 1024;

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// A cut may fall inside a character: its first bytes go rather than becoming U+FFFD.
void drop_split_character(std::string& text) {
  // Only the last four bytes can hold the lead of an unfinished character; for a 10-byte text the
  // scan looks at indices 9 down to 6.
  const std::size_t last = text.size() > 4 ? text.size() - 4 : 0;
  for (std::size_t i = text.size(); i > last; --i) {
    const auto byte = static_cast<std::uint8_t>(text[i - 1]);
    if (is_continuation(text[i - 1])) continue;
    // The lead byte gives the length. For example, 0xE2 wants 3 bytes, so if only 2 bytes remain
    // from it, the text is cut at the lead.
    const std::size_t wanted = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (text.size() - (i - 1) < wanted) text.resize(i - 1);
    return;
  }
}

}  // namespace

std::vector<ChildLine> LineSplitter::feed(std::string_view bytes) {
  std::vector<ChildLine> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // This never underflows, because `line_` is only ever filled up to `limit_`. Once the line is
    // full, `room` is 0 and the rest up to the line feed is dropped.
    const std::size_t room = limit_ - line_.size();
    if (piece.size() > room) cut_ = true;
    line_.append(piece.substr(0, room));
    if (end == std::string_view::npos) break;
    lines.push_back(take());
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<ChildLine> LineSplitter::finish() {
  if (line_.empty() && !cut_) return std::nullopt;
  return take();
}

ChildLine LineSplitter::take() {
  ChildLine line{.text = line_};
  line_.clear();
  // A cut line ends wherever the limit fell, so its broken last character is trimmed and no
  // carriage return is removed.
  if (std::exchange(cut_, false)) {
    drop_split_character(line.text);
  } else if (line.text.ends_with('\r')) {
    line.text.pop_back();
  }
  if (!platform::is_valid_utf8(line.text)) {
    line.repaired = true;
    line.text = net::utf8_lossy(line.text);
    // Each replaced byte takes three: the line is cut back to the limit.
    if (line.text.size() > limit_) {
      // After the lossy repair, this steps back from `limit_` to a byte that isn't a continuation,
      // so the resize can't split a replacement character.
      std::size_t end = limit_;
      while (end > 0 && is_continuation(line.text[end])) --end;
      line.text.resize(end);
    }
  }
  return line;
}

boost::asio::awaitable<void> read_child_lines(platform::UniqueFd stream,
                                              std::function<void(ChildLine)> on_line) {
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor,
                                             stream.release());
  LineSplitter splitter;
  char block[READ_BLOCK];
  for (;;) {
    auto read = pipe.async_read_some(boost::asio::buffer(block),
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    // Bytes that arrive along with an error or the end of the stream are still fed before the loop
    // breaks.
    auto [ec, got] = co_await std::move(read);
    for (auto& line : splitter.feed({block, got})) on_line(std::move(line));
    if (ec) break;
  }
  if (auto last = splitter.finish()) on_line(std::move(*last));
}

namespace {

boost::asio::awaitable<void> post_later(App& app, MainThreadPacer::Clock::duration wait,
                                        std::function<void()> task) {
  auto sleeping = runtime::sleep_for(wait);
  co_await std::move(sleeping);
  app.shell().post_to_main(std::move(task));
}

}  // namespace

void MainThreadPacer::ask(App& app) {
  Shell& shell = app.shell();
  if (shell.on_main_thread()) {
    run(app);
    return;
  }
  // The task that waits reads the state stored before this ask.
  if (pending_.exchange(true)) return;
  // `not_before_` holds steady_clock ticks. `wait` is the time left until a spacing has passed
  // since the last run, and it is zero or negative once that time is over.
  const auto wait = Clock::duration(not_before_.load()) - Clock::now().time_since_epoch();
  auto task = [this, &app] {
    // Cleared before the work runs, so an ask made during the work queues one more task.
    pending_.store(false);
    run(app);
  };
  if (wait <= Clock::duration::zero()) {
    shell.post_to_main(std::move(task));
  } else {
    app.runtime().spawn(post_later(app, wait, std::move(task)));
  }
}

void MainThreadPacer::run(App& app) {
  // The next spacing counts from the start of this run, not from its end.
  not_before_.store((Clock::now() + spacing_).time_since_epoch().count());
  work_(app);
}

}  // namespace mirl
