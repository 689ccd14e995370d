#pragma once
// A steady clock that moves only when the test says so, and waits that are recorded and
// held until the test lets them go, so that back-offs and quiet times spanning minutes run
// in milliseconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace mirl::testing {

class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  time_point now() const;
  void advance(duration by);

  // A wait of the code under test: recorded, then held until released.
  boost::asio::awaitable<void> sleep(duration wait);
  // The waits asked for so far, oldest first.
  std::vector<duration> sleeps() const;
  // Waits until at least `count` waits were asked for; false when they weren't within the limit.
  bool wait_for_sleeps(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets the oldest held waits end.
  void release(std::size_t count = 1);

 private:
  mutable std::mutex mutex_;
  time_point now_ = time_point(std::chrono::hours(1000));
  std::vector<duration> sleeps_;
  std::size_t released_ = 0;
};

}  // namespace mirl::testing
