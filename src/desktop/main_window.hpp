#pragma once
// Window main: the web app of the current server, its start page and start script, and the
// built-in page windows opened by label.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/config.hpp"

namespace mirl {

class App;

inline constexpr std::string_view CLOUD_ADDRESS = "https://app.mirl.example";
// Where the program serves its built-in pages.
inline constexpr std::string_view BUILT_IN_PAGES = "mirl://app/";

// What window main's handlers keep from the moment it was built.
struct MainWindowContext {
  App* app = nullptr;
  std::string server;
  std::string start_url;
  std::string start_origin;
  bool shows_cloud = false;
  bool shows_this_computer = false;
};

// Every place the user can switch to, as the page's `places` array.
nlohmann::ordered_json places_json(const Config& config);

// The first page of window main for the current server.
std::string start_page(std::string_view server, const Config& config,
                       const std::optional<std::string>& local_key);

bool shows_cloud(std::string_view server);

// The script that hands the page window.__MIRL_DESKTOP__ before its own scripts run.
std::string desktop_info_script(const Config& config, bool shows_cloud);

// Main thread only.
void show_main_window(App& app);
// The same with desktop.json as the caller has just read it on the main thread.
void show_main_window(App& app, const Config& config);
void open_window(App& app, std::string_view label, std::string_view title, double width,
                 double height);

// Any thread: destroys window main and builds it anew for the current server.
std::expected<void, std::string> reopen_main_window(App& app);

// The small tasks other threads post to the main thread.
void open_connect_window(App& app);
void show_main_window_task(App& app);
void close_server_windows_task(App& app);
// Body of reopen_main_window's waiting thread.
void wait_for_main_window_gone(App& app);

}  // namespace mirl
