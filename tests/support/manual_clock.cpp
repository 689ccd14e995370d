/*
 * Keeps a fake time that only advance moves, together with a record of every wait asked for. Each
 * wait holds its coroutine until release counts past its place in that record, so tests decide
 * which back-offs end and when.
 */
#include "manual_clock.hpp"

#include <thread>

#include "runtime/runtime.hpp"

namespace mirl::testing {

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

boost::asio::awaitable<void> ManualClock::sleep(duration wait) {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = sleeps_.size();
    sleeps_.push_back(wait);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Waits end in the order they were asked for: with waits 0, 1 and 2 held, release(2) sets
      // released_ to 2 and frees the first two. The check runs every real millisecond, so now_
      // plays no part here.
      if (released_ > index) co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<ManualClock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

bool ManualClock::wait_for_sleeps(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (sleeps_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(mutex_);
  return sleeps_.size() >= count;
}

void ManualClock::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  released_ += count;
}

}  // namespace mirl::testing
