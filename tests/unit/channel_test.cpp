/*
 * Checks the channel from make_channel. Sender is copyable, and its send returns false once the
 * Receiver is gone. The Receiver's awaitable receive yields the values sent, then nullopt once no
 * sender is left. Senders run on plain threads or inside coroutines, and every receive runs
 * through run on a private io_context, so the tests also cover waking across threads and a
 * cancelled wait.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirl::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Runs the task on a fresh io_context on this thread until it ends, at most 10 s.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  // The completion handler rethrows a failure out of io.run_for, so a task that throws fails the
  // test instead of being dropped.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  // run_for returns at the deadline even with work pending; stopped() is true only when the task
  // finished first, so a receive that never wakes is caught here.
  ASSERT_TRUE(io.stopped()) << "the task didn't end";
}

TEST(Channel, ValuesFromPlainThreadsArriveInEachSendersOrderThenNone) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, sender] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send({t, i}));
    });
  { auto gone = std::move(sender); }  // the threads hold the only senders now

  std::map<int, int> next;
  int received = 0;
  bool closed = false;
  run([&]() -> asio::awaitable<void> {
    while (auto value = co_await receiver.receive()) {
      // map's default starts every sender at 0, so each value from sender t must be exactly one
      // past the last one seen from t; the order between senders is left free.
      EXPECT_EQ(value->second, next[value->first]++);
      ++received;
    }
    closed = true;
  }());
  EXPECT_EQ(received, 4000);
  EXPECT_TRUE(closed);
}

TEST(Channel, ReceiveWaitsForALaterSendAndResumesOnItsOwnThread) {
  auto [sender, receiver] = make_channel<std::string>();
  // The thread owns the only sender, so its exit closes the channel and the receive after the
  // value gets nullopt.
  std::jthread late([sender = std::move(sender)] {
    std::this_thread::sleep_for(50ms);
    sender.send("late");
  });
  std::optional<std::string> got;
  auto own = std::this_thread::get_id();
  run([&]() -> asio::awaitable<void> {
    got = co_await receiver.receive();
    // The send ran on another thread, yet the coroutine must resume on the io_context's thread.
    EXPECT_EQ(std::this_thread::get_id(), own);
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  }());
  EXPECT_EQ(got, "late");
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
  // A copy made after the receiver left shares the closed state, so it fails too.
  Sender<int> copy = sender;
  EXPECT_FALSE(copy.send(3));
}

TEST(Channel, ChannelStaysOpenWhileAnyCopyOfTheSenderLives) {
  auto [sender, receiver] = make_channel<int>();
  // Held in an optional so reset() can drop this last sender inside the coroutine.
  std::optional<Sender<int>> copy(sender);
  { auto gone = std::move(sender); }
  std::vector<int> got;
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    copy->send(7);
    got.push_back(*co_await receiver.receive());
    copy.reset();
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  }());
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, CancelledReceiveLosesNoValue) {
  auto [sender, receiver] = make_channel<int>();
  bool timed_out = false;
  std::optional<int> after;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 20ms);
    // The || operator runs both waits and cancels the one that loses; index 1 of the result means
    // the timer won, so the receive was cancelled with nothing in the channel.
    auto first = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    timed_out = first.index() == 1;
    // The value sent after the cancelled receive must reach the next receive, not be kept by the
    // cancelled one.
    sender.send(5);
    after = co_await receiver.receive();
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(after, 5);
}

}  // namespace
}  // namespace mirl::runtime
