/*
 * Checks that register_startup_states leaves the Screen, Agent, Local and Updates states empty. It
 * also checks that a state type is registered once: a second manage of the same type returns false
 * and keeps the first instance and its values, and asking for an unregistered type throws
 * std::logic_error.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/updates.hpp"
#include "services/agent_state.hpp"
#include "services/local_state.hpp"
#include "services/screen_state.hpp"

namespace mirl {
namespace {

TEST(Startup, FirstFourStatesStartEmpty) {
  App app;
  register_startup_states(app);
  EXPECT_TRUE(app.state<Screen>().state.get().is_null());
  EXPECT_FALSE(app.state<Agent>().connected.get());
  EXPECT_TRUE(app.state<Agent>().log.get().empty());
  EXPECT_FALSE(app.state<Agent>().child.with([](auto& child) { return child.has_value(); }));
  EXPECT_FALSE(app.state<Local>().key.get());
  EXPECT_FALSE(app.state<Updates>().ready.get());
}

TEST(Startup, AStateIsRegisteredOnceAndNeverReplaced) {
  App app;
  register_startup_states(app);
  app.state<Local>().key.set("k");
  EXPECT_FALSE(app.manage(std::make_shared<Local>()));
  EXPECT_EQ(app.state<Local>().key.get(), "k");
  EXPECT_THROW(app.state<int>(), std::logic_error);
}

}  // namespace
}  // namespace mirl
