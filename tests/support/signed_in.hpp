#pragma once
// An application signed in to a server: Server with a client and that server, window main
// with a session cookie.

#include <chrono>
#include <string>

#include "fake_shell.hpp"

namespace mirl {
class App;
}

namespace mirl::testing {

void sign_in(App& app, FakeShell& shell, const std::string& server,
             std::chrono::milliseconds request_limit);

}  // namespace mirl::testing
