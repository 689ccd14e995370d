/*
 * Builds the table of shell operations that the built-in page windows may call. GRANTED lists
 * plugins with their operation names. page_access_list() flattens it into keys of the form
 * plugin:<plugin>|<operation>, each mapped to the same local-only grant naming the four
 * PAGE_WINDOWS labels. grants_window() asks whether any entry names a given label.
 */
#include "context/access_list.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace mirl::context {
namespace {

using Names = std::vector<std::string_view>;

// Each plug-in with the operations granted of it.
const std::pair<std::string_view, Names> GRANTED[] = {
    // Events.
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    // Application.
    {"app",
     {"name", "version", "identifier", "shell_version", "package_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    // Window queries, and closing a window.
    {"window",
     {"title",
      "theme",
      "inner_size",
      "outer_size",
      "inner_position",
      "outer_position",
      "scale_factor",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "cursor_position",
      "get_all_windows",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "close"}},
    // Web-view queries.
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    // Menus.
    {"menu",
     {"new",
      "create_default",
      "get",
      "items",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "popup",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "is_checked",
      "set_checked",
      "set_accelerator",
      "set_icon",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp"}},
    // Tray; the menu on a left click has an older and a newer name.
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_title", "set_tooltip", "set_visible", "set_temp_dir_path", "set_menu_on_left_click",
      "set_show_menu_on_left_click"}},
    // Images.
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    // Paths.
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname",
      "is_absolute"}},
    // Resources.
    {"resources", {"close"}},
    // Dialogs: ask and confirm are messages with two buttons.
    {"dialog", {"message", "open", "save"}},
    // Notifications.
    {"notification",
     {"notify", "show", "is_permission_granted", "request_permission", "check_permissions",
      "permission_state", "get_pending", "get_active", "remove_active", "cancel", "batch",
      "create_channel", "delete_channel", "list_channels", "register_action_types",
      "register_listener", "remove_listener"}},
};

}  // namespace

PageAccessList page_access_list() {
  // This one grant is copied into every entry: remote stays false, and windows holds the four
  // labels of PAGE_WINDOWS.
  const Grant grant{
      .remote = false,
      .windows = std::vector<std::string>(std::begin(PAGE_WINDOWS), std::end(PAGE_WINDOWS))};
  PageAccessList list;
  // Keys join plugin and operation, so window and close give plugin:window|close. Some names
  // repeat across plugins, such as set_icon in menu and tray, but the plugin prefix keeps the keys
  // distinct. If a key ever repeated, emplace would keep the first grant.
  for (const auto& [plugin, operations] : GRANTED) {
    for (auto operation : operations) {
      list.operations.emplace("plugin:" + std::string(plugin) + "|" + std::string(operation),
                              grant);
    }
  }
  return list;
}

// Scans every entry's window list. On the list page_access_list builds, this is true exactly for
// the four PAGE_WINDOWS labels, and it is false for any label on an empty list.
bool grants_window(const PageAccessList& list, std::string_view label) {
  return std::ranges::any_of(list.operations, [label](const auto& entry) {
    return std::ranges::find(entry.second.windows, label) != entry.second.windows.end();
  });
}

}  // namespace mirl::context
