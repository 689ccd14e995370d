// Stand-ins for screen lending's side of the agent until screen.cpp is built in; weak, so
// screen.cpp's definitions take their place when both are linked.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "services/agent_file.hpp"
#include "services/screen_state.hpp"

namespace mirl {

[[gnu::weak]] void apply_screen_state(App& app, std::string_view json_text) {
  auto state = nlohmann::json::parse(json_text, nullptr, false);
  if (state.is_discarded()) return;
  if (auto screen = app.try_state<Screen>()) screen->state.set(std::move(state));
}

[[gnu::weak]] std::expected<void, std::string> set_screen_lend(App& app, bool on) {
  AgentFile file = load_agent_file();
  file.screen.on = on;
  if (auto saved = save_agent_file(file); !saved) return saved;
  if (!on) apply_screen_state(app, R"({"state":"idle"})");
  return {};
}

}  // namespace mirl
