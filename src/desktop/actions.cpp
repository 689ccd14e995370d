/*
 * Handles the navigations of window main. on_main_navigation parses each URL and never loads a
 * mirl-desktop address; it turns it into an action, with the host as the word and the query as
 * pairs. carry_out dispatches on the word: it spawns long work as runtime tasks and posts the
 * update install to the main thread, and any other word is treated as a place switch. Other
 * addresses load only for the start origin, local schemes or sign-in hosts, while web and mail
 * links go to shell().open_link.
 */
#include "desktop/actions.hpp"

#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "desktop/updates.hpp"
#include "link/server.hpp"
#include "link/signin.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "net/web_address.hpp"
#include "runtime/runtime.hpp"
#include "services/call.hpp"
#include "services/local.hpp"
#include "services/moving.hpp"
#include "services/pairing.hpp"
#include "services/screen.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

constexpr std::string_view SIGN_IN_HOSTS[] = {"accounts.google.com", "accounts.youtube.com"};
constexpr std::string_view SIGN_IN_HOST_PREFIX = "accounts.google.";
constexpr std::size_t MAX_REPORTED_WORKSPACES = 50;
constexpr std::size_t MAX_SLUG_BYTES = 64;
constexpr std::size_t MAX_NAME_CHARS = 80;
constexpr auto CUE_SPACING = std::chrono::milliseconds(1200);
// Only the first pair with the key counts, so "?to=a&to=b" gives "a". The pointer points into
// pairs, and null tells a missing key apart from an empty value.
const std::string* first_value(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Two or three lowercase ASCII letters, as "de" or "uk"; digits and capitals fail.
bool is_country_label(std::string_view label) {
  if (label.size() < 2 || label.size() > 3) return false;
  return std::ranges::all_of(label, [](char c) { return c >= 'a' && c <= 'z'; });
}

// Acts only while cloud is shown. The list is cut to 50 before unfit entries are dropped, so fewer
// may remain. The config is written only when the result differs from what is saved, and the save
// result is ignored.
void report_workspaces(const MainWindowContext& context, const QueryPairs& pairs) {
  if (!context.shows_cloud) return;
  auto list = list_param(pairs);
  if (!list) return;
  auto workspaces = parse_workspace_list(*list);
  if (!workspaces) return;
  if (workspaces->size() > MAX_REPORTED_WORKSPACES) workspaces->resize(MAX_REPORTED_WORKSPACES);
  drop_unfit_workspaces(*workspaces);
  Config config = load_config(*context.app);
  if (!workspaces_differ(config.cloud_workspaces, *workspaces)) return;
  config.cloud_workspaces = std::move(*workspaces);
  (void)save_config(*context.app, config);
}

// Reached for any unmatched word, the empty one included. A workspace is remembered only when the
// target is the cloud address and the slug is already saved. The switch itself is spawned only
// when to equals the id of a listed place, so an unknown target does nothing.
void switch_place(const MainWindowContext& context, const QueryPairs& pairs) {
  const std::string* to = first_value(pairs, "to");
  auto workspace = workspace_param(pairs);
  if (to && workspace && *to == CLOUD_ADDRESS) {
    Config config = load_config(*context.app);
    if (is_saved_workspace(config.cloud_workspaces, *workspace)) {
      config.open_workspace = *workspace;
      (void)save_config(*context.app, config);
    }
  }
  if (!to) return;
  auto places = places_json(load_config(*context.app));
  bool listed = std::ranges::any_of(places, [&](const auto& place) { return place["id"] == *to; });
  if (!listed) return;
  context.app->runtime().spawn(switch_server(*context.app, *to));
}

void carry_out(const MainWindowContext& context, const std::optional<std::string>& word,
               const QueryPairs& pairs) {
  App& app = *context.app;
  // A missing or empty host gives the empty word, which matches no branch and falls through to
  // switch_place.
  std::string_view action = word ? std::string_view(*word) : std::string_view{};
  if (action == "update") {
    // The lambda holds app by reference, so app must outlive the posted work.
    app.shell().post_to_main([&app] { install_update_task(app); });
    return;
  }
  if (action == "chime") {
    const std::string* on = first_value(pairs, "on");
    bool begin = on && *on == "1";
    std::thread([begin] { play_cue(begin); }).detach();
    return;
  }
  if (action == "record") {
    if (const std::string* meeting = first_value(pairs, "meeting")) {
      app.runtime().spawn(start_recording(app, *meeting));
    }
    return;
  }
  if (action == "lend") {
    app.runtime().spawn(lend_request(app));
    return;
  }
  if (action == "lend-screen") {
    app.runtime().spawn(
        lend_screen_request(app, query_value(pairs, "bot"), query_value(pairs, "name")));
    return;
  }
  if (action == "onboarded") {
    Config config = load_config(app);
    if (config.onboarded) return;
    config.onboarded = true;
    (void)save_config(app, config);
    return;
  }
  if (action == "open") {
    const std::string* url = first_value(pairs, "url");
    if (!url) return;
    // The opener gets the URL as the parser writes it back: one address, blanks and line
    // ends encoded or gone.
    auto link = net::parse_url(*url);
    if (!link) return;
    if (link->scheme != "http" && link->scheme != "https" && link->scheme != "mailto") return;
    app.shell().open_link(link->href());
    return;
  }
  if (action == "signin") {
    if (current_server(app)) start_sign_in(app);
    return;
  }
  if (action == "workspaces") {
    report_workspaces(context, pairs);
    return;
  }
  if (action == "move") {
    auto workspace = workspace_param(pairs);
    if (!workspace) return;
    auto slug = keep_saved_workspace(app, *workspace, context.shows_this_computer);
    if (!slug) return;
    std::string address = context.server;
    while (address.ends_with('/')) address.pop_back();
    app.runtime().spawn(move_to_cloud(app, std::move(address), std::move(*slug)));
    return;
  }
  if (action == "bring-in") {
    // Acts only while cloud is shown and a move is recorded. A cancel key with any value, even an
    // empty one, clears the move instead of bringing it in.
    if (!context.shows_cloud || !load_config(app).moving) return;
    if (has_cancel_param(pairs)) {
      clear_moving(app);
    } else {
      app.runtime().spawn(bring_in(app));
    }
    return;
  }
  switch_place(context, pairs);
}

}  // namespace

// Checks run in order, and the start origin is matched before any scheme rule. Sign-in hosts load
// only over https. Other http, https and mailto links are handed to the shell and blocked, and
// every other scheme is blocked.
bool on_main_navigation(const MainWindowContext& context, std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  if (scheme == "mirl-desktop") {
    // The word is the host as the shell hands it over. The Qt shell's engine gives the host
    // lowercased and percent-decoded (mirl-desktop://Record arrives as record); the query
    // comes as the page wrote it.
    std::optional<std::string> word;
    if (parsed->host && !parsed->host->text.empty()) word = parsed->host->text;
    carry_out(context, word, net::query_pairs(parsed->query.value_or("")));
    return false;
  }
  if (parsed->origin() == context.start_origin) return true;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme == "https" && is_sign_in_host(parsed->host->text)) return true;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    context.app->shell().open_link(parsed->href());
    return false;
  }
  return false;
}

void dispatch_page_event(App& app, std::string_view name, const nlohmann::json& detail) {
  // Name and detail are written as JSON text, which JavaScript reads as literals, so quotes and
  // backslashes stay inside them. The replace handler turns invalid UTF-8 into U+FFFD instead of
  // throwing.
  std::string script =
      "window.dispatchEvent(new CustomEvent(" +
      nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      ", { detail: " + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      " }))";
  // The window is checked when the script runs on the main thread, so an event sent while main is
  // closed is dropped.
  app.shell().post_to_main([&app, script = std::move(script)] {
    if (app.shell().has_window("main")) (void)app.shell().eval_script("main", script);
  });
}

std::string query_value(const QueryPairs& pairs, std::string_view key) {
  const std::string* value = first_value(pairs, key);
  return value ? *value : std::string();
}

bool has_cancel_param(const QueryPairs& pairs) { return first_value(pairs, "cancel") != nullptr; }

std::optional<std::string> list_param(const QueryPairs& pairs) {
  const std::string* value = first_value(pairs, "list");
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::string> workspace_param(const QueryPairs& pairs) {
  const std::string* value = first_value(pairs, "workspace");
  return value ? std::optional(*value) : std::nullopt;
}

// Parses without exceptions. Any entry that is not an object with a string slug and a string name
// rejects the whole list. Other keys are ignored, and "[]" gives an empty list, not none.
std::optional<std::vector<CloudWorkspace>> parse_workspace_list(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<CloudWorkspace> list;
  for (const auto& entry : json) {
    if (!entry.is_object()) return std::nullopt;
    auto slug = entry.find("slug");
    auto name = entry.find("name");
    if (slug == entry.end() || name == entry.end() || !slug->is_string() || !name->is_string()) {
      return std::nullopt;
    }
    list.push_back({slug->get<std::string>(), name->get<std::string>()});
  }
  return list;
}

// The slug is limited in bytes (1 to 64) and the name to 80 by net::scalar_count; an empty name
// passes.
void drop_unfit_workspaces(std::vector<CloudWorkspace>& workspaces) {
  std::erase_if(workspaces, [](const CloudWorkspace& w) {
    return w.slug.empty() || w.slug.size() > MAX_SLUG_BYTES ||
           net::scalar_count(w.name) > MAX_NAME_CHARS;
  });
}

std::optional<std::string> keep_saved_workspace(const App& app, const std::string& slug,
                                                bool shows_this_computer) {
  if (!shows_this_computer) return std::nullopt;
  if (!is_saved_workspace(load_config(app).cloud_workspaces, slug)) return std::nullopt;
  return slug;
}

bool is_saved_workspace(const std::vector<CloudWorkspace>& list, std::string_view slug) {
  return std::ranges::any_of(list, [&](const CloudWorkspace& w) { return w.slug == slug; });
}

// Exact hosts are checked first, then the prefix with a country ending of one or two labels.
// "accounts.google.de" and "accounts.google.co.uk" pass, but "accounts.google.co.uk.x" fails,
// since "uk.x" has four characters.
bool is_sign_in_host(std::string_view host) {
  if (std::ranges::find(SIGN_IN_HOSTS, host) != std::end(SIGN_IN_HOSTS)) return true;
  if (!host.starts_with(SIGN_IN_HOST_PREFIX)) return false;
  std::string_view rest = host.substr(SIGN_IN_HOST_PREFIX.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return is_country_label(rest);
  return is_country_label(rest.substr(0, dot)) && is_country_label(rest.substr(dot + 1));
}

// The static state is shared by every chime thread under the mutex, and only the last cue is
// remembered. Example: begin at 0 s passes and begin at 1.0 s is refused; end at 1.0 s passes and
// replaces it, so begin at 1.1 s passes again.
bool cue_wanted(bool begin, std::chrono::steady_clock::time_point now) {
  static std::mutex mutex;
  static std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> last;
  std::lock_guard lock(mutex);
  if (last && last->first == begin && now - last->second < CUE_SPACING) return false;
  last = {begin, now};
  return true;
}

void play_cue(bool begin) {
  // The cue sounds exist on none of the systems this build runs on: the spacing is kept,
  // and nothing sounds.
  (void)cue_wanted(begin, std::chrono::steady_clock::now());
}

}  // namespace mirl
