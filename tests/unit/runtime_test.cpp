/*
 * Exercises the coroutine runtime: a Runtime whose io_context runs tasks through block_on and
 * spawn, on_main and wait_on_main to hand work to the shell's main thread, run_blocking to move
 * work off the io_context threads, and sleep_for. Tests that need a main thread make the test
 * thread pump FakeShell::run_posted until a future is ready or a deadline passes, while block_on
 * waits on another thread. Later groups check shutdown and its result, the per-thread exit token
 * set through ExitScope and follow_exit, and run_on_thread_with_stack, which runs a function on a
 * new thread with a chosen stack size and returns either its value or error text.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_shell.hpp"
#include "runtime/exit.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/stack_thread.hpp"

namespace mirl::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// True only on a thread currently running the runtime's io_context, which tells worker threads
// apart from the main thread and the blocking jobs' threads.
bool on_worker(Runtime& runtime) { return runtime.io().get_executor().running_in_this_thread(); }

// Records where each half of round_trip_to_main ran and the value carried across the hop to the
// main thread.
struct Trip {
  bool started_on_worker = false;
  std::thread::id main_thread;
  bool back_on_worker = false;
  int value = 0;
};

asio::awaitable<Trip> round_trip_to_main(Runtime& runtime, Shell& shell) {
  Trip trip;
  trip.started_on_worker = on_worker(runtime);
  // Capturing trip by reference holds because the coroutine stays suspended until on_main gives
  // back the lambda's result; 41 from the main thread becomes 42 after resuming.
  trip.value = co_await on_main(shell, [&trip] {
    trip.main_thread = std::this_thread::get_id();
    return 41;
  });
  trip.back_on_worker = on_worker(runtime);
  trip.value += 1;
  co_return trip;
}

TEST(Runtime, TaskHandsWorkToMainThreadAndResumesOnWorker) {
  Runtime runtime(2, 2);
  testing::FakeShell shell;
  // block_on runs on another thread because it blocks until the task ends, while this thread has
  // to keep running the main thread's posted work.
  auto result = std::async(std::launch::async,
                           [&] { return runtime.block_on(round_trip_to_main(runtime, shell)); });
  // This thread plays the main thread's event loop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (result.wait_for(1ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    shell.run_posted();
  // A zero wait makes a missed deadline fail here instead of blocking forever in get.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  Trip trip = result.get();
  EXPECT_TRUE(trip.started_on_worker);
  EXPECT_EQ(trip.main_thread, std::this_thread::get_id());
  EXPECT_TRUE(trip.back_on_worker);
  EXPECT_EQ(trip.value, 42);
}

TEST(Runtime, OnMainPassesAnExceptionBackToTheTask) {
  Runtime runtime(1, 1);
  testing::FakeShell shell;
  auto task = [&]() -> asio::awaitable<std::string> {
    try {
      // The exception thrown on the main thread is rethrown at the co_await, so the catch returns
      // its message.
      co_await on_main(shell, [] { throw std::runtime_error("no window"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  auto result = std::async(std::launch::async, [&] { return runtime.block_on(task()); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (result.wait_for(1ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    shell.run_posted();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), "no window");
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndReturnsValuesVoidAndExceptions) {
  Runtime runtime(2, 2);
  struct Seen {
    // The defaults are the opposite of the expected results, so a job that never ran fails the
    // checks.
    bool fn_on_worker = true;
    bool fn_on_caller_thread = true;
    bool resumed_on_worker = false;
    int value = 0;
    bool void_ran = false;
    std::string error;
  };
  auto task = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto caller = std::this_thread::get_id();
    seen.value = co_await run_blocking([&] {
      seen.fn_on_worker = on_worker(runtime);
      seen.fn_on_caller_thread = std::this_thread::get_id() == caller;
      return 7;
    });
    seen.resumed_on_worker = on_worker(runtime);
    co_await run_blocking([&] { seen.void_ran = true; });
    try {
      // The job's exception comes back into the coroutine at the co_await, like a result would.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      seen.error = e.what();
    }
    co_return seen;
  };
  Seen seen = runtime.block_on(task());
  EXPECT_FALSE(seen.fn_on_worker);
  EXPECT_FALSE(seen.fn_on_caller_thread);
  EXPECT_TRUE(seen.resumed_on_worker);
  EXPECT_EQ(seen.value, 7);
  EXPECT_TRUE(seen.void_ran);
  EXPECT_EQ(seen.error, "disk gone");
}

TEST(Runtime, RunBlockingReturnsATypeWithoutDefaultConstructor) {
  struct Only {
    explicit Only(int v) : value(v) {}
    int value;
  };
  Runtime runtime(1, 1);
  auto task = []() -> asio::awaitable<int> {
    // Only has no default constructor, so this compiles only if run_blocking's result path never
    // needs a default-constructed value.
    Only only = co_await run_blocking([] { return Only(5); });
    co_return only.value;
  };
  EXPECT_EQ(runtime.block_on(task()), 5);
}

TEST(Runtime, RunBlockingLeavesTheWorkerFree) {
  // With one worker, a blocking job that waits for another task only finishes when the
  // worker was not held by the job's caller.
  std::promise<void> release;
  auto released = release.get_future();
  std::promise<bool> outcome;
  auto waited = outcome.get_future();
  auto waiter = [&]() -> asio::awaitable<void> {
    // If run_blocking held the only worker while this job waited, the block_on task below could
    // never call release.set_value; the wait would time out after 5 s and give false.
    bool ok =
        co_await run_blocking([&] { return released.wait_for(5s) == std::future_status::ready; });
    outcome.set_value(ok);
  };
  Runtime runtime(1, 1);  // declared last: shut down before what its tasks refer to
  runtime.spawn(waiter());
  runtime.block_on([&]() -> asio::awaitable<void> {
    release.set_value();
    co_return;
  }());
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

TEST(Runtime, RunBlockingOutsideTheRuntimeIsRefused) {
  asio::io_context io;
  std::exception_ptr error;
  // Awaited in a plain io_context instead of a Runtime; the completion handler keeps the exception
  // so it can be rethrown after run returns.
  asio::co_spawn(io, run_blocking([] { return 1; }), [&](std::exception_ptr e, int) { error = e; });
  io.run();
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  Runtime runtime(1, 1);
  auto elapsed = runtime.block_on([]() -> asio::awaitable<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    co_await sleep_for(30ms);
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(elapsed, 30ms);
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
  Runtime runtime(1, 1);
  auto task = []() -> asio::awaitable<int> {
    // The throw comes before co_return, whose presence makes the lambda a coroutine; block_on must
    // rethrow the same type and message.
    throw std::invalid_argument("bad input");
    co_return 0;
  };
  try {
    runtime.block_on(task());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
}

TEST(Runtime, BlockOnFromAWorkerIsRefused) {
  Runtime runtime(1, 1);
  auto inner = [&]() -> asio::awaitable<bool> {
    try {
      // Called from a task already on the worker, block_on throws logic_error, which makes the
      // outer block_on give true.
      runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(runtime.block_on(inner()));
}

TEST(Runtime, FailingTasksAreLoggedAndTheRuntimeKeepsWorking) {
  // One worker: once the failing work has started, a later block_on runs after it ended.
  std::atomic<int> started = 0;
  auto failing = [&]() -> asio::awaitable<void> {
    ++started;
    throw std::runtime_error("socket closed");
    co_return;
  };
  Runtime runtime(1, 1);
  ::testing::internal::CaptureStderr();
  runtime.spawn(failing());
  // A plain handler posted straight to the io_context throws too; both failures are expected in
  // stderr under the task prefix.
  asio::post(runtime.io(), [&] {
    ++started;
    throw std::runtime_error("handler broke");
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Wait until both have started; with one worker, the block_on that follows runs only after both
  // have ended, so their log lines are written before stderr is read.
  while (started < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  int after = runtime.block_on([]() -> asio::awaitable<int> { co_return 3; }());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, 3);
  EXPECT_NE(err.find("[mirl] task: socket closed\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mirl] task: handler broke\n"), std::string::npos) << err;
}

// Counts objects that live in worker threads' thread-local storage.
std::atomic<int> live_worker_objects = 0;
std::atomic<int> created_worker_objects = 0;
// Built in a thread the first time that thread touches worker_object and destroyed when the thread
// exits, so live_worker_objects at zero shows that every thread that touched it has ended.
struct WorkerObject {
  WorkerObject() {
    ++live_worker_objects;
    ++created_worker_objects;
  }
  ~WorkerObject() { --live_worker_objects; }
  void touch() {}
};
thread_local WorkerObject worker_object;

TEST(Runtime, ShutdownJoinsWorkersAndBlockingPoolAndIsIdempotent) {
  // The counters are globals, so they are reset before use.
  live_worker_objects = 0;
  created_worker_objects = 0;
  std::atomic<bool> blocking_done = false;
  std::promise<void> blocking_started;
  auto started = blocking_started.get_future();
  auto blocking = [&]() -> asio::awaitable<void> {
    co_await run_blocking([&] {
      blocking_started.set_value();
      std::this_thread::sleep_for(100ms);
      blocking_done = true;
    });
  };
  {
    Runtime runtime(4, 2);
    // Touching the thread-local object from tasks on the worker threads creates at least one
    // instance for the checks below.
    for (int i = 0; i < 4; ++i)
      runtime.block_on([]() -> asio::awaitable<void> {
        worker_object.touch();
        co_return;
      }());
    runtime.spawn(blocking());
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_GT(created_worker_objects.load(), 0);

    // shutdown has to wait for the 100 ms blocking job and join every thread that touched
    // worker_object, as the next two checks confirm.
    runtime.shutdown();
    EXPECT_EQ(live_worker_objects.load(), 0) << "a worker thread is still alive";
    EXPECT_TRUE(blocking_done) << "shutdown returned before the blocking job ended";
    EXPECT_TRUE(runtime.io().stopped());
    // A second shutdown returns without error, and block_on after shutdown throws logic_error.
    runtime.shutdown();
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> { co_return 1; }()),
                 std::logic_error);
  }  // the destructor shuts down a third time
}

TEST(Runtime, BlockOnEndsWhenTheRuntimeShutsDownUnderIt) {
  std::atomic<bool> entered = false;
  Runtime runtime(1, 1);
  auto waiting = std::async(std::launch::async, [&] {
    return runtime.block_on([](std::atomic<bool>& entered) -> asio::awaitable<int> {
      entered = true;
      // The hour-long sleep never ends by itself; shutting down under it must make the waiting
      // block_on throw runtime_error.
      co_await sleep_for(1h);
      co_return 1;
    }(entered));
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  runtime.shutdown();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), std::runtime_error);
}

// Until the token stops (or an hour passes): a blocking job that follows the exit.
bool wait_for_stop(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return !never.wait_for(lock, token, 1h, [] { return false; });
}

TEST(RuntimeExit, ShutdownStopsBlockingWaitsAtOnce) {
  testing::FakeShell shell;  // never runs what is posted: a main thread that doesn't answer
  // Shared pointers captured by value keep these alive for the jobs without tying them to this
  // test's stack.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::promise<bool>>();
  auto main_answer = std::make_shared<std::promise<std::optional<int>>>();
  Runtime runtime(2, 2);
  // The first job waits on its thread's exit token; shutdown must stop that token, otherwise the
  // 10 s wait below fails.
  runtime.spawn([](auto started, auto stopped) -> asio::awaitable<void> {
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    auto job = run_blocking([started, stopped] {
      ++*started;
      stopped->set_value(wait_for_stop(exit_token()));
    });
    co_await std::move(job);
  }(started, stopped));
  // The second job waits on a main thread that never runs posted work; wait_on_main must give
  // nullopt once shutdown comes.
  runtime.spawn([](Shell& shell, auto started, auto answer) -> asio::awaitable<void> {
    auto job = run_blocking([&shell, started, answer] {
      ++*started;
      answer->set_value(wait_on_main<int>(shell, [] { return 1; }));
    });
    co_await std::move(job);
  }(shell, started, main_answer));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (*started < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(*started, 2);

  // Run on another thread so a hang shows up as a timeout; true means no blocking job was left
  // running.
  auto shutdown = std::async(std::launch::async, [&] { return runtime.shutdown(); });
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get()) << "a job was left behind";
  auto stop_seen = stopped->get_future();
  // Zero waits: both promises must already be set by the time shutdown returned.
  ASSERT_EQ(stop_seen.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stop_seen.get());
  auto answered = main_answer->get_future();
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answered.get(), std::nullopt);
}

TEST(RuntimeExit, AJobThatIgnoresTheStopIsLeftBehind) {
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  // Held by unique_ptr so that its destructor can run on another thread under a timeout.
  auto runtime = std::make_unique<Runtime>(1, 1);
  runtime->spawn([](std::shared_ptr<std::promise<void>> release,
                    std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
    auto job = run_blocking([release, started] {
      started->set_value();
      release->get_future().wait();
    });
    co_await std::move(job);
  }(release, started));
  ASSERT_EQ(started_future.wait_for(5s), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] { return runtime->shutdown(); });
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  // The job ignores the stop, so shutdown leaves it behind and reports false.
  EXPECT_FALSE(shutdown.get());
  EXPECT_FALSE(runtime->shutdown()) << "a second call tells the same";
  auto destroyed = std::async(std::launch::async, [&] { runtime.reset(); });
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready) << "the destructor waited for it";
  release->set_value();  // the job ends; its thread stays parked in the pool left behind
}

TEST(RuntimeExit, WaitOnMainGivesNoneWhenTheJobIsDroppedOrThrows) {
  // A shell whose loop has ended drops what is posted.
  struct DroppingShell : testing::FakeShell {
    // Discarding the function without running it destroys what wait_on_main posted; the waiter
    // must then give nullopt instead of hanging.
    void post_to_main(std::function<void()> fn) override { fn = nullptr; }
  };
  DroppingShell dropping;
  auto dropped =
      std::async(std::launch::async, [&] { return wait_on_main<int>(dropping, [] { return 1; }); });
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dropped.get(), std::nullopt);

  testing::FakeShell shell;
  auto thrown = std::async(std::launch::async, [&] {
    return wait_on_main<int>(shell, []() -> int { throw std::runtime_error("no window"); });
  });
  auto answered = std::async(std::launch::async, [&] {
    return wait_on_main<std::string>(shell, [] { return std::string("main"); });
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         (thrown.wait_for(0s) != std::future_status::ready ||
          answered.wait_for(0s) != std::future_status::ready)) {
    // The throwing job's exception may reach the loop, so it is caught here to keep pumping for
    // the other job.
    try {
      shell.run_posted();
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(thrown.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(thrown.get(), std::nullopt);
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "main");
}

TEST(RuntimeExit, ThreadsFollowTheirScopeElseTheProgramsToken) {
  auto on_thread = [](auto fn) { return std::async(std::launch::async, fn).get(); };
  // With no scope and no program token set, a new thread's exit token can't be stopped.
  EXPECT_FALSE(on_thread([] { return exit_token().stop_possible(); }));

  std::stop_source program;
  std::stop_source scoped;
  // follow_exit sets the program-wide token that threads without an ExitScope see.
  follow_exit(program.get_token());
  program.request_stop();
  EXPECT_TRUE(on_thread([] { return exit_token().stop_requested(); }));
  // An ExitScope replaces the program's token on its thread, so the program's stop isn't seen
  // there.
  EXPECT_FALSE(on_thread([&] {
    ExitScope scope(scoped.get_token());
    return exit_token().stop_requested();
  }));
  // Nested scopes put the outer one back, and the last one the program's.
  EXPECT_TRUE(on_thread([&] {
    std::stop_source inner;
    ExitScope outer(scoped.get_token());
    {
      ExitScope nested(inner.get_token());
      inner.request_stop();
      // Inside the nested scope only the inner source counts; leaving it must restore the outer,
      // unstopped token.
      if (!exit_token().stop_requested()) return false;
    }
    if (exit_token().stop_requested()) return false;
    return true;
  }));
  // An empty token puts back the starting state, where no stop is possible.
  follow_exit({});
  EXPECT_FALSE(on_thread([] { return exit_token().stop_possible(); }));
}

// Reads the calling thread's stack size through the glibc extension pthread_getattr_np; gives 0 if
// the attributes can't be read.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(StackThread, RunsOnAThreadWithTheStackAndReturnsTheValue) {
  auto caller = std::this_thread::get_id();
  auto result =
      run_on_thread_with_stack<std::pair<std::size_t, bool>>(CONTEXT_STACK_SIZE, [caller] {
        return std::pair{current_stack_size(), std::this_thread::get_id() != caller};
      });
  ASSERT_TRUE(result.has_value()) << result.error();
  // The lower bound is 8 * 1024 * 1024 = 8388608 bytes, which is also the exact value the last
  // check pins CONTEXT_STACK_SIZE to.
  EXPECT_GE(result->first, std::size_t{8} * 1024 * 1024);
  EXPECT_TRUE(result->second);
  EXPECT_EQ(CONTEXT_STACK_SIZE, 8388608u);
}

TEST(StackThread, ExceptionBecomesAnErrorValue) {
  auto result = run_on_thread_with_stack<int>(
      CONTEXT_STACK_SIZE, []() -> int { throw std::runtime_error("icon table broken"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "icon table broken");
}

TEST(StackThread, ThreadThatCantBeMadeGivesTheSystemsText) {
  // A stack below the system's minimum is refused when the thread is set up.
  auto result = run_on_thread_with_stack<int>(1024, [] { return 1; });
  ASSERT_FALSE(result.has_value());
  // The error text joins the requested byte count with strerror(EINVAL).
  EXPECT_EQ(result.error(),
            std::string("unable to create thread with 1024 byte stack: ") + std::strerror(EINVAL));
}

TEST(StackThread, VoidFunctionsRun) {
  bool ran = false;
  // For void, the expected carries no value, and has_value alone reports success.
  auto result = run_on_thread_with_stack<void>(CONTEXT_STACK_SIZE, [&] { ran = true; });
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace mirl::runtime
