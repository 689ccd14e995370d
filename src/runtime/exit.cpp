/*
 * Keeps each thread's exit token: a thread-local one that ExitScope sets and restores when scopes
 * nest, else a program-wide one that follow_exit stores under a mutex for every thread to read.
 */
#include "runtime/exit.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace mirl::runtime {
namespace {

thread_local std::optional<std::stop_token> scoped;

struct ProgramExit {
  std::mutex mutex;
  std::stop_token token;
};

ProgramExit& program_exit() {
  static ProgramExit value;
  return value;
}

}  // namespace

std::stop_token exit_token() {
  if (scoped) return *scoped;
  auto& program = program_exit();
  std::lock_guard lock(program.mutex);
  return program.token;
}

ExitScope::ExitScope(std::stop_token token)
    : previous_(scoped.value_or(std::stop_token{})), had_scope_(scoped.has_value()) {
  scoped = std::move(token);
}

// Without an outer scope the slot is emptied rather than set to an empty token, so exit_token
// falls back to the program's token again.
ExitScope::~ExitScope() {
  if (had_scope_) {
    scoped = std::move(previous_);
  } else {
    scoped.reset();
  }
}

void follow_exit(std::stop_token token) {
  auto& program = program_exit();
  std::lock_guard lock(program.mutex);
  program.token = std::move(token);
}

}  // namespace mirl::runtime
