#pragma once
// Asking the main thread from a plain or blocking thread and waiting for its answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/exit.hpp"
#include "shell/shell.hpp"

namespace mirl::runtime {

// A main thread that stopped answering (the loop has ended) must not hold a thread forever.
inline constexpr auto MAIN_THREAD_ANSWER_LIMIT = std::chrono::seconds(10);

// Runs fn on the main thread and waits for its result. None when no answer came in time, when
// the main thread dropped the job or fn threw, or at once when the program exits. Never call
// it on the main thread.
template <class T>
std::optional<T> wait_on_main(Shell& shell, std::function<T()> fn) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::optional<T> value;
    bool settled = false;
  };
  // Settles the answer when the job is gone, whether it ran or was dropped unrun.
  struct Settle {
    std::shared_ptr<Answer> answer;
    ~Settle() {
      {
        std::lock_guard lock(answer->mutex);
        answer->settled = true;
      }
      answer->arrived.notify_all();
    }
  };
  // Once the program exits nothing is handed to the main thread, which is going away.
  if (exit_token().stop_requested()) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  auto settle = std::make_shared<Settle>(answer);
  shell.post_to_main([settle = std::move(settle), fn = std::move(fn)] {
    T value = fn();
    {
      std::lock_guard lock(settle->answer->mutex);
      settle->answer->value = std::move(value);
    }
    settle->answer->arrived.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->arrived.wait_for(lock, exit_token(), MAIN_THREAD_ANSWER_LIMIT,
                           [&answer] { return answer->settled || answer->value.has_value(); });
  return std::move(answer->value);
}

}  // namespace mirl::runtime
