#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <string>

namespace mirl::runtime {
namespace {

// Lets run_blocking find the pool from nothing but its coroutine's executor.
class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& owner) : service(owner) {}
  boost::asio::thread_pool* pool = nullptr;

 private:
  void shutdown() override {}
};

void write_line(const std::string& line) {
  // One call, so lines of several threads don't interleave.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void report_task_failure(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string line = "[mirl] task: ";
    write_line(line.append(e.what()).append("\n"));
  } catch (...) {
    write_line("[mirl] task: unknown failure\n");
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1u, workers))),
      pool_(std::max(1u, blocking_threads)),
      work_(io_.get_executor()) {
  boost::asio::use_service<BlockingPoolService>(io_).pool = &pool_;
  workers = std::max(1u, workers);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not end the worker: log it and go on running.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          report_task_failure(std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task),
                        [](std::exception_ptr error) { report_task_failure(error); });
}

void Runtime::shutdown() {
  if (io_.get_executor().running_in_this_thread())
    throw std::logic_error("the run time can't be shut down from one of its workers");
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    pool_.stop();
    pool_.join();
  });
}

bool Runtime::stopping() const { return io_.stopped(); }

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

boost::asio::thread_pool& blocking_pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<BlockingPoolService>(context))
    throw std::logic_error("run_blocking called outside the run time");
  return *boost::asio::use_service<BlockingPoolService>(context).pool;
}

}  // namespace detail
}  // namespace mirl::runtime
