#include "app/startup.hpp"

#include <memory>

#include "app/app.hpp"
#include "desktop/main_window.hpp"
#include "desktop/updates.hpp"
#include "services/agent_state.hpp"
#include "services/local_state.hpp"
#include "services/screen_state.hpp"

namespace mirl {

void register_startup_states(App& app) {
  app.manage(std::make_shared<Updates>());
  app.manage(std::make_shared<Agent>());
  app.manage(std::make_shared<Local>());
  app.manage(std::make_shared<Screen>());
}

void on_second_instance(App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  // The arguments and the folder are dropped unread: a second start only brings the
  // program forward.
  show_main_window(app);
}

}  // namespace mirl
