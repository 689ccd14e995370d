#pragma once
// Asking the main thread from a plain or blocking thread and waiting for its answer.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "shell/shell.hpp"

namespace mirl::runtime {

// A main thread that stopped answering (the loop has ended) must not hold a thread forever.
inline constexpr auto MAIN_THREAD_ANSWER_LIMIT = std::chrono::seconds(10);

// Runs fn on the main thread and waits for its result; none when no answer came in time.
// Never call it on the main thread.
template <class T>
std::optional<T> wait_on_main(Shell& shell, std::function<T()> fn) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  shell.post_to_main([answer, fn = std::move(fn)] { answer->set_value(fn()); });
  if (future.wait_for(MAIN_THREAD_ANSWER_LIMIT) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace mirl::runtime
