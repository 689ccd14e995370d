#pragma once
// The async run time: an io_context run by a few worker threads for the program's tasks,
// and a thread pool for work that blocks. Tasks are coroutines (asio::awaitable).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/exit.hpp"
#include "shell/shell.hpp"

namespace mirl::runtime {

// How long the exit waits for workers and blocking jobs once they were told to stop.
inline constexpr auto SHUTDOWN_LIMIT = std::chrono::milliseconds(300);

namespace detail {

// What the run time's threads share; it outlives the Runtime when a thread is left behind.
struct RuntimeState {
  explicit RuntimeState(unsigned workers, unsigned blocking_threads);

  // Threads still inside a worker's loop or a blocking job.
  void enter();
  void leave();
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

  std::stop_source exit;
  boost::asio::io_context io;
  // After the io_context, so it goes first: its queued jobs hold handlers of tasks whose
  // frames still refer to the io_context.
  boost::asio::thread_pool pool;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t busy = 0;
};

// Counts a thread as busy while it lives.
class Busy {
 public:
  explicit Busy(RuntimeState& state) : state_(state) { state_.enter(); }
  ~Busy() { state_.leave(); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  RuntimeState& state_;
};

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return state_->io; }
  boost::asio::thread_pool& blocking_pool() { return state_->pool; }

  // Stops when the run time shuts down; every blocking job runs with it as its exit token.
  std::stop_token exit_token() const { return state_->exit.get_token(); }

  // Starts a task and forgets it; an exception escaping it is logged on standard error.
  void spawn(boost::asio::awaitable<void> task);

  // Runs the task on the workers and waits for its result, rethrowing its exception.
  // For the main thread and tests; on a worker it would wait for itself, so it throws.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Requests a stop of the exit token (transfers and waits on the blocking pool give up),
  // stops the io_context and the blocking pool (queued work is dropped) and joins them.
  // Workers or jobs still running after SHUTDOWN_LIMIT are left behind: then it returns
  // false, and the caller ends the process without running static destructors. Idempotent;
  // not callable from a worker.
  bool shutdown();

 private:
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task,
                                             std::promise<T> promise);
  bool stopping() const;

  // The state stays where it is when it is left behind; owned_ then no longer holds it.
  std::unique_ptr<detail::RuntimeState> owned_;
  detail::RuntimeState* state_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::once_flag shutdown_once_;
  bool stopped_cleanly_ = true;
};

// Writes "[mirl] task: <what>" for an exception that escaped a task.
void report_task_failure(std::exception_ptr error) noexcept;

// Waits that long without holding a worker.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// The state of the Runtime that owns the executor's io_context.
RuntimeState& runtime_state_of(const boost::asio::any_io_executor& executor);

template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;

// Runs fn wherever `post` sends a job, then resumes the awaiting coroutine on its own
// executor with fn's result or exception.
template <class Post, class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_via(Post post, F fn) {
  using R = std::invoke_result_t<F>;
  using Value = std::optional<Slot<R>>;
  auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, Value)>(
      [&post, &fn](auto handler) {
        post([handler = std::move(handler), fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          Value result;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), error,
                                       result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

// Runs fn on the blocking pool, with the run time's exit token as the thread's; the calling
// coroutine resumes on its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  auto& state = detail::runtime_state_of(co_await boost::asio::this_coro::executor);
  co_return co_await detail::run_via(
      [&state](auto job) {
        boost::asio::post(state.pool, [&state, job = std::move(job)]() mutable {
          detail::Busy busy(state);
          ExitScope scope(state.exit.get_token());
          job();
        });
      },
      std::move(fn));
}

// Runs fn on the main thread through the shell; the calling coroutine resumes on its own
// executor. When the shell drops the job unrun (at exit), the waiting task is dropped too.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_main(Shell& shell, F fn) {
  co_return co_await detail::run_via(
      [&shell](auto job) {
        // post_to_main takes a copyable function; the job owns a move-only handler.
        auto shared = std::make_shared<decltype(job)>(std::move(job));
        shell.post_to_main([shared] { (*shared)(); });
      },
      std::move(fn));
}

template <class T>
boost::asio::awaitable<void> Runtime::fulfil(boost::asio::awaitable<T> task,
                                             std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if (io().get_executor().running_in_this_thread())
    throw std::logic_error("block_on called on a worker of the run time");
  if (stopping()) throw std::logic_error("block_on called after the run time was shut down");
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(io(), fulfil(std::move(task), std::move(promise)), boost::asio::detached);
  // Polls for a shutdown from elsewhere, which would leave the task unrun forever.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (stopping() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::runtime_error("the run time was shut down before the task finished");
  }
  return future.get();
}

}  // namespace mirl::runtime
