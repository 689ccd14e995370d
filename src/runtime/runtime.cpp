#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/system.hpp"

namespace mirl::runtime {
namespace {

// Lets run_blocking find the pool from nothing but its coroutine's executor.
class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& owner) : service(owner) {}
  detail::RuntimeState* state = nullptr;

 private:
  void shutdown() override {}
};

// Run-time states whose threads were left behind at shut-down: kept, since those threads
// still use them, and reachable, since they are not a leak.
struct LeftBehind {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::RuntimeState>> states;
};

LeftBehind& left_behind() {
  static auto* value = new LeftBehind;  // never destroyed: the threads may outlive statics
  return *value;
}

}  // namespace

void report_task_failure(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    platform::log_line("task", e.what());
  } catch (...) {
    platform::log_line("task", "unknown failure");
  }
}

namespace detail {

RuntimeState::RuntimeState(unsigned workers, unsigned blocking_threads)
    : io(static_cast<int>(std::max(1u, workers))), pool(std::max(1u, blocking_threads)) {}

void RuntimeState::enter() {
  std::lock_guard lock(mutex);
  ++busy;
}

void RuntimeState::leave() {
  {
    std::lock_guard lock(mutex);
    --busy;
  }
  idle.notify_all();
}

bool RuntimeState::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex);
  return idle.wait_until(lock, deadline, [this] { return busy == 0; });
}

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : owned_(std::make_unique<detail::RuntimeState>(workers, blocking_threads)),
      state_(owned_.get()),
      work_(state_->io.get_executor()) {
  boost::asio::use_service<BlockingPoolService>(state_->io).state = state_;
  workers = std::max(1u, workers);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    state_->enter();  // counted before it starts, so a shut-down right now waits for it
    workers_.emplace_back([state = state_] {
      // A handler that throws must not end the worker: log it and go on running.
      for (;;) {
        try {
          state->io.run();
          break;
        } catch (...) {
          report_task_failure(std::current_exception());
        }
      }
      state->leave();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io(), std::move(task),
                        [](std::exception_ptr error) { report_task_failure(error); });
}

bool Runtime::shutdown() {
  if (io().get_executor().running_in_this_thread())
    throw std::logic_error("the run time can't be shut down from one of its workers");
  std::call_once(shutdown_once_, [this] {
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_LIMIT;
    state_->exit.request_stop();
    work_.reset();
    state_->io.stop();
    state_->pool.stop();
    if (state_->wait_idle(deadline)) {
      for (auto& worker : workers_) worker.join();
      state_->pool.join();
      return;
    }
    // Something ignores the stop: the exit must not wait for it.
    stopped_cleanly_ = false;
    for (auto& worker : workers_) worker.detach();
    auto& kept = left_behind();
    std::lock_guard lock(kept.mutex);
    kept.states.push_back(std::move(owned_));
  });
  return stopped_cleanly_;
}

bool Runtime::stopping() const { return state_->io.stopped(); }

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

RuntimeState& runtime_state_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<BlockingPoolService>(context))
    throw std::logic_error("run_blocking called outside the run time");
  return *boost::asio::use_service<BlockingPoolService>(context).state;
}

}  // namespace detail
}  // namespace mirl::runtime
