#pragma once
// Desktop actions: the web app in window main navigates to mirl-desktop addresses to ask
// for desktop work, and hears back through page events.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/config.hpp"
#include "desktop/main_window.hpp"

namespace mirl {

class App;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Window main's navigation handler: true lets the navigation proceed.
bool on_main_navigation(const MainWindowContext& context, std::string_view url);

// Dispatches a CustomEvent with that name and detail in window main's page, when it exists.
void dispatch_page_event(App& app, std::string_view name, const nlohmann::json& detail);

// The first pair's value for key, or the empty text.
std::string query_value(const QueryPairs& pairs, std::string_view key);
bool has_cancel_param(const QueryPairs& pairs);
std::optional<std::string> list_param(const QueryPairs& pairs);
std::optional<std::string> workspace_param(const QueryPairs& pairs);

std::optional<std::vector<CloudWorkspace>> parse_workspace_list(std::string_view text);
void drop_unfit_workspaces(std::vector<CloudWorkspace>& workspaces);
std::optional<std::string> keep_saved_workspace(const App& app, const std::string& slug,
                                                bool shows_this_computer);
bool is_saved_workspace(const std::vector<CloudWorkspace>& list, std::string_view slug);

// The identity provider's sign-in hosts, which load inside window main.
bool is_sign_in_host(std::string_view host);

// Whether a cue of that kind may sound now: not when the same kind sounded under 1.2 s ago.
// Records the cue when it may.
bool cue_wanted(bool begin, std::chrono::steady_clock::time_point now);
// Body of the chime thread. No cue files exist on this system, so nothing sounds.
void play_cue(bool begin);

}  // namespace mirl
