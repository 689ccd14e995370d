#pragma once
// Runs one function on a thread of its own with a stack of a given size, and waits for it.

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace mirl::runtime {

// The application context is built on a thread with this stack.
constexpr std::size_t CONTEXT_STACK_SIZE = 8388608;

namespace detail {

inline std::string stack_size_text(std::size_t bytes) {
  constexpr std::size_t mib = 1024 * 1024;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + "MiB";
  return std::to_string(bytes) + " byte";
}

template <class T>
struct StackJob {
  std::function<T()> fn;
  std::optional<std::expected<T, std::string>> result;

  static void* run(void* raw) {
    auto& job = *static_cast<StackJob*>(raw);
    try {
      if constexpr (std::is_void_v<T>) {
        job.fn();
        job.result.emplace();
      } else {
        job.result.emplace(job.fn());
      }
    } catch (const std::exception& e) {
      job.result.emplace(std::unexpected(std::string(e.what())));
    } catch (...) {
      job.result.emplace(std::unexpected(std::string("unknown failure")));
    }
    return nullptr;
  }
};

}  // namespace detail

// fn runs on the new thread, which is joined before this returns. A thread that can't be
// made gives "unable to create thread with <size> stack: <system's text>"; an exception
// thrown by fn gives its text.
template <class T>
std::expected<T, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                       std::function<T()> fn) {
  auto failed = [stack_bytes](int code) {
    std::string text = "unable to create thread with ";
    text.append(detail::stack_size_text(stack_bytes))
        .append(" stack: ")
        .append(std::strerror(code));
    return std::unexpected(std::move(text));
  };
  detail::StackJob<T> job{std::move(fn), std::nullopt};
  pthread_attr_t attr;
  if (int code = pthread_attr_init(&attr); code != 0) return failed(code);
  int code = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (code == 0) code = pthread_create(&thread, &attr, &detail::StackJob<T>::run, &job);
  pthread_attr_destroy(&attr);
  if (code != 0) return failed(code);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace mirl::runtime
