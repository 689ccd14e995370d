/*
 * Pairs this computer's agent with a Mirl server and manages the folders it lends, keeping the
 * pairing and the folders in the agent file through load_agent_file and save_agent_file. Pairing
 * asks the current server for a link with api_post. It then posts the link's last path segment as
 * a code to the link's own origin, saves the returned token and device id, and starts the agent.
 * The lend-page commands each edit the file, start, stop or restart the agent, and answer with
 * agent_status_json. The folder picker runs on the main thread while the coroutine waits
 * suspended, and lend_request reports pairing, picking and saving as one page event.
 */
#include "services/pairing.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/actions.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/web_address.hpp"
#include "platform/system.hpp"
#include "services/agent.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

// Removes every trailing '/', so "x/" and "x//" compare equal to "x"; an address of only slashes
// becomes empty.
std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

// False rather than throwing for a non-object, such as the null a bad reply body is turned into.
bool is_text(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string();
}

// Asks the current server for a pairing link; the error is for the user.
boost::asio::awaitable<std::expected<std::string, std::string>> ask_for_link(App& app) {
  // The device is registered under this computer's name; api_post's failure text is passed on
  // unchanged.
  auto post = api_post(app, "/api/devices", {{"name", platform::computer_name()}});
  auto reply = co_await std::move(post);
  if (!reply) co_return std::unexpected(reply.error());
  if (!is_text(*reply, "link")) co_return std::unexpected(std::string(NO_PAIRING_CODE));
  co_return (*reply)["link"].get<std::string>();
}

// Reads, edits and saves agent.json, then restarts the agent.
std::expected<nlohmann::json, std::string> change_and_restart(
    App& app, const std::function<void(AgentFile&)>& change) {
  // The agent is started only after the save succeeds; a failed save returns its error and the
  // agent is not started.
  AgentFile file = load_agent_file();
  change(file);
  if (auto saved = save_agent_file(file); !saved) return std::unexpected(saved.error());
  if (auto started = start_agent(app); !started) return std::unexpected(started.error());
  return agent_status_json(app);
}

// Saves what a pairing reply gave and starts the agent, or gives the reply's failure.
std::expected<void, std::string> take_pairing(App& app, const std::string& server,
                                              const net::HttpReply& reply) {
  // Parsing without exceptions: an unparsable body is discarded and replaced by null, so every
  // is_text check below is false.
  auto body = nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
  if (body.is_discarded()) body = nullptr;
  // A 2xx reply without a string "token" is still a failure and falls through to the error texts.
  const bool ok = reply.status >= 200 && reply.status <= 299;
  if (ok && is_text(body, "token")) {
    AgentFile file = load_agent_file();
    file.server = server;
    file.token = body["token"].get<std::string>();
    // Cleared first, so a reply without "deviceId" can't leave an earlier pairing's id beside the
    // new token.
    file.device_id.reset();
    if (is_text(body, "deviceId")) file.device_id = body["deviceId"].get<std::string>();
    if (auto saved = save_agent_file(file); !saved) return saved;
    return start_agent(app);
  }
  // The server's own "error" text is used on any status, ahead of the generic PAIRING_FAILED.
  if (is_text(body, "error")) return std::unexpected(body["error"].get<std::string>());
  return std::unexpected(std::string(PAIRING_FAILED));
}

}  // namespace

// Removing every entry with the same path before appending keeps one entry per path; a re-lent
// folder moves to the end with the new can_change.
void add_folder(AgentFile& file, LentFolder folder) {
  std::erase_if(file.folders,
                [&folder](const LentFolder& lent) { return lent.path == folder.path; });
  file.folders.push_back(std::move(folder));
}

// An unknown path changes nothing; each entry with that path gets the new flag.
void set_folder(AgentFile& file, std::string_view path, std::optional<bool> can_change) {
  if (!can_change) {
    std::erase_if(file.folders, [path](const LentFolder& lent) { return lent.path == path; });
    return;
  }
  for (auto& lent : file.folders) {
    if (lent.path == path) lent.can_change = *can_change;
  }
}

// The network is skipped only when a token, a device id and the saved server match the current
// one, ignoring trailing slashes; a matching server with a missing token or id still pairs anew.
boost::asio::awaitable<std::expected<void, std::string>> ensure_paired(App& app) {
  auto current = current_server(app);
  if (!current) co_return std::unexpected(std::string(SIGN_IN_FIRST));
  const AgentFile file = load_agent_file();
  const bool same_server =
      file.server && without_trailing_slashes(*file.server) == without_trailing_slashes(*current);
  if (file.token && file.device_id && same_server) co_return std::expected<void, std::string>{};
  // A fresh load is edited and saved, since `file` is const; token and device id are left for the
  // new pairing to overwrite.
  if (file.server && !same_server) {
    // Folders lent to another server's bots are not lent to this one's.
    AgentFile cleared = load_agent_file();
    cleared.folders.clear();
    if (auto saved = save_agent_file(cleared); !saved) co_return saved;
  }
  auto ask = ask_for_link(app);
  auto link = co_await std::move(ask);
  if (!link) co_return std::unexpected(link.error());
  auto pair = pair_with_link(app, std::move(*link));
  co_return co_await std::move(pair);
}

boost::asio::awaitable<std::expected<void, std::string>> pair_with_link(App& app,
                                                                        std::string link) {
  // The code is the link's last path segment: ".../pair/abc123" gives "abc123". An opaque path, no
  // segments or an empty last segment has no code.
  auto url = net::parse_url(link);
  if (!url) co_return std::unexpected(std::string(NOT_A_PAIRING_LINK));
  if (url->opaque_path || url->path.empty() || url->path.back().empty()) {
    co_return std::unexpected(std::string(LINK_HAS_NO_CODE));
  }
  const std::string code = url->path.back();
  // The server paired with is the link's origin, not the current server; an origin-less URL passes
  // "null" to check_web_address.
  auto server = check_web_address(url->origin().value_or("null"));
  if (!server) co_return std::unexpected(server.error());

  net::HttpRequest request{.method = "POST", .url = *server + "/api/agent/pair"};
  net::set_json_body(request, nlohmann::json{{"code", code}});
  // A client of its own with no time limit: pairing waits as long as the server takes.
  auto send = net::co_send(net::HttpClient(std::nullopt), std::move(request));
  auto reply = co_await std::move(send);
  // Only a failure to get a reply lands here; HTTP error statuses are judged by take_pairing.
  if (!reply) co_return std::unexpected(fill(CANT_REACH_MIRL, {reply.error()}));

  co_return take_pairing(app, *server, *reply);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> pick_folder(
    App& app, std::string title) {
  using Answer = Shell::FolderAnswer;
  Shell& shell = app.shell();
  const std::filesystem::path start = platform::user_profile_dir();
  // The picker runs on the main thread; this task waits for its answer without holding a
  // thread of the run time or of the blocking pool. When the main thread drops the job at
  // exit, the task is dropped with it.
  auto ask = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Answer)>(
      [&shell, title = std::move(title), start](auto handler) {
        // The completion handler is move-only, so a shared_ptr lets the main-thread job and the
        // picker callback both carry it; it is invoked once, moved out.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        shell.post_to_main([&shell, waiting, title, start] {
          shell.pick_folder(title, start, [waiting](Answer answer) {
            // Resumes the coroutine through its own associated executor, so the code after the
            // co_await doesn't run on the main thread.
            auto executor = boost::asio::get_associated_executor(*waiting);
            boost::asio::post(executor, [waiting, answer = std::move(answer)]() mutable {
              std::move (*waiting)(std::move(answer));
            });
          });
        });
      },
      boost::asio::use_awaitable);
  Answer answer = co_await std::move(ask);
  // The answer's error is failure text, an empty optional means the user cancelled, and otherwise
  // the path is returned as a string.
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return std::optional<std::string>();
  co_return std::optional(answer->value().string());
}

std::expected<nlohmann::json, std::string> agent_status(App& app) { return agent_status_json(app); }

std::expected<nlohmann::json, std::string> agent_toggle(App& app, bool on) {
  // Turning on can fail in start_agent; turning off has no failure case, and both answer the
  // status afterwards.
  if (on) {
    if (auto started = start_agent(app); !started) return std::unexpected(started.error());
  } else {
    stop_agent(app);
  }
  return agent_status_json(app);
}

std::expected<nlohmann::json, std::string> agent_set_folder(App& app, std::string path,
                                                            std::optional<bool> can_change) {
  return change_and_restart(app, [&](AgentFile& file) { set_folder(file, path, can_change); });
}

std::expected<nlohmann::json, std::string> agent_forget(App& app) {
  // Stopped before the pairing is dropped; lent folders and screen settings stay in the file.
  stop_agent(app);
  AgentFile file = load_agent_file();
  file.server.reset();
  file.token.reset();
  file.device_id.reset();
  if (auto saved = save_agent_file(file); !saved) return std::unexpected(saved.error());
  return agent_status_json(app);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_lend(App& app,
                                                                              bool can_change) {
  auto pick = pick_folder(app, std::string(LEND_PICKER_TITLE));
  auto chosen = co_await std::move(pick);
  if (!chosen) co_return std::unexpected(chosen.error());
  // Cancelling is not a failure: the unchanged status is answered.
  if (!*chosen) co_return agent_status_json(app);
  co_return change_and_restart(app, [&](AgentFile& file) {
    add_folder(file, {.path = **chosen, .can_change = can_change});
  });
}

// Always asks for a fresh link, even when already paired, unlike ensure_paired.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_pair(App& app) {
  auto ask = ask_for_link(app);
  auto link = co_await std::move(ask);
  if (!link) co_return std::unexpected(link.error());
  auto pair = pair_with_link(app, std::move(*link));
  auto paired = co_await std::move(pair);
  if (!paired) co_return std::unexpected(paired.error());
  co_return agent_status_json(app);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_pair_link(
    App& app, std::string link) {
  // White space around a pasted link is trimmed before parsing.
  auto pair = pair_with_link(app, std::string(trim_white_space(link)));
  auto paired = co_await std::move(pair);
  if (!paired) co_return std::unexpected(paired.error());
  co_return agent_status_json(app);
}

boost::asio::awaitable<void> lend_request(App& app) {
  // Each outcome, whether failure, cancellation or success, becomes a JSON detail, so exactly one
  // LENT_EVENT is dispatched.
  auto answer = [&app]() -> boost::asio::awaitable<nlohmann::json> {
    auto ensure = ensure_paired(app);
    auto paired = co_await std::move(ensure);
    if (!paired) co_return nlohmann::json{{"error", paired.error()}};
    auto pick = pick_folder(app, std::string(PROJECT_PICKER_TITLE));
    auto chosen = co_await std::move(pick);
    if (!chosen) co_return nlohmann::json{{"error", chosen.error()}};
    if (!*chosen) co_return nlohmann::json{{"cancelled", true}};
    // Reloaded after the picker closes, so the save keeps edits made while it was open and a
    // pairing forgotten meanwhile is caught.
    AgentFile file = load_agent_file();
    if (!file.device_id) co_return nlohmann::json{{"error", std::string(NOT_PAIRED)}};
    add_folder(file, {.path = **chosen, .can_change = true});
    if (auto saved = save_agent_file(file); !saved)
      co_return nlohmann::json{{"error", saved.error()}};
    if (auto started = start_agent(app); !started) {
      co_return nlohmann::json{{"error", started.error()}};
    }
    co_return nlohmann::json{{"deviceId", *file.device_id}, {"path", **chosen}};
  };
  auto run = answer();
  nlohmann::json detail = co_await std::move(run);
  dispatch_page_event(app, LENT_EVENT, detail);
}

}  // namespace mirl
