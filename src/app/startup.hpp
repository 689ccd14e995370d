#pragma once
// The parts of start-up that need no GUI toolkit: the first managed states and the
// handler of a second start.

#include <string>
#include <vector>

namespace mirl {

class App;

// Registers Updates, Agent, Local and Screen, in this order, each empty.
void register_startup_states(App& app);

// Called on the main thread when the program is started again while it runs.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace mirl
