/*
 * Gives the app a Server state with a client using the given request limit and `server` as
 * current, then builds window main with a session cookie for URL queries.
 */
#include "signed_in.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/app.hpp"
#include "link/server.hpp"
#include "net/http.hpp"

namespace mirl::testing {

void sign_in(App& app, FakeShell& shell, const std::string& server,
             std::chrono::milliseconds request_limit) {
  auto state = std::make_shared<Server>();
  state->client = std::make_shared<const net::HttpClient>(request_limit);
  state->current.set(server);
  app.manage(std::move(state));
  EXPECT_TRUE(shell.build_window({.label = "main"}));
  shell.set_cookies("main", {Cookie{.name = "mirl_session", .value = "s1"}}, {});
}

}  // namespace mirl::testing
