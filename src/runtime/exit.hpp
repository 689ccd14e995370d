#pragma once
// The program's exit as a stop token that blocking work follows: a transfer, a wait for the
// main thread, or any other wait that checks the token gives up as soon as the program
// exits, so that nothing in flight holds the exit.

#include <stop_token>

namespace mirl::runtime {

// This thread's exit token: the one of the run time whose blocking job runs on it, else the
// program's (follow_exit), else a token that never stops.
std::stop_token exit_token();

// Makes a token this thread's exit token while it lives. The run time puts one around each
// blocking job; a plain thread that should follow another run time can do the same.
class ExitScope {
 public:
  explicit ExitScope(std::stop_token token);
  ~ExitScope();
  ExitScope(const ExitScope&) = delete;
  ExitScope& operator=(const ExitScope&) = delete;

 private:
  std::stop_token previous_;
  bool had_scope_;
};

// The token of every thread outside a scope: start-up sets it to the program's run time, so
// that the program's plain threads give up at its exit too.
void follow_exit(std::stop_token token);

}  // namespace mirl::runtime
