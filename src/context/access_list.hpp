#pragma once
// Which shell operations the built-in page windows may call. The program's own commands have
// no entries: the gate opens them to every local page and closes them to every remote one.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirl::context {

// One operation's grant. No grant of the program admits a remote page or names a web view or
// a scope, so only the window labels vary.
struct Grant {
  bool remote = false;               // remote pages admitted
  std::vector<std::string> windows;  // exact labels
};

// Operation name ("plugin:event|listen") → its grant; an operation not listed is refused.
struct PageAccessList {
  std::map<std::string, Grant, std::less<>> operations;
};

// The windows every grant names.
inline constexpr std::string_view PAGE_WINDOWS[] = {"call-pill", "connect", "lend", "screen-pill"};

// The core default set, closing a window, and the dialog and notification default sets.
PageAccessList page_access_list();

// Whether some grant names that window label.
bool grants_window(const PageAccessList& list, std::string_view label);

}  // namespace mirl::context
