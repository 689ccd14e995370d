#include "services/moving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "app/app.hpp"
#include "desktop/actions.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"
#include "platform/system.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "services/local.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_A_URL_TEXT = "That isn't a web address";
constexpr std::string_view WINDOW_CLOSED_TEXT = "The window closed";
constexpr std::string_view NO_CONFIG_FOLDER_TEXT = "No config folder";
constexpr std::string_view EXPORT_UNREACHABLE_TEXT =
    "Couldn't reach Mirl on this computer. Open This Mac's tab again and try once more.";
constexpr std::string_view IMPORT_UNREACHABLE_TEXT =
    "Couldn't reach Mirl Cloud. Check you're online, then try again.";
constexpr std::string_view EXPORT_GONE_TEXT =
    "What This Mac had ready is gone. Move again from This Mac's tab.";

bool is_success(const net::HttpReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// move.json's next content, written as the export arrives, so an export of any size takes
// no more memory than a piece of it. The copy beside move.json is made at the first byte (or
// at the end, for an empty export), so a refused export writes nothing; move.json itself
// changes only when the whole body has come.
class ExportFile {
 public:
  explicit ExportFile(std::optional<fs::path> file) : file_(std::move(file)) {}

  std::expected<void, std::string> write(std::string_view bytes) {
    if (auto opened = open(); !opened) return opened;
    if (auto written = copy_->write(bytes); !written) return fail(written.error());
    return {};
  }
  std::expected<void, std::string> finish() {
    if (auto opened = open(); !opened) return opened;
    if (auto committed = copy_->commit(); !committed) return fail(committed.error());
    return {};
  }
  // The user's text of the first failure of the file, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::expected<void, std::string> open() {
    if (failure_) return std::unexpected(*failure_);
    if (copy_) return {};
    if (!file_) {
      failure_ = std::string(NO_CONFIG_FOLDER_TEXT);
      return std::unexpected(*failure_);
    }
    std::error_code ec;
    fs::create_directories(file_->parent_path(), ec);
    if (ec) return fail(ec.message());
    auto opened = platform::FileReplacement::open(*file_);
    if (!opened) return fail(opened.error());
    copy_.emplace(std::move(*opened));
    return {};
  }
  std::unexpected<std::string> fail(const std::string& system_text) {
    failure_ = system_text;
    copy_.reset();  // removes the copy
    return std::unexpected(*failure_);
  }

  std::optional<fs::path> file_;
  std::optional<platform::FileReplacement> copy_;
  std::optional<std::string> failure_;
};

boost::asio::awaitable<std::expected<void, std::string>> export_here(App& app, std::string address,
                                                                     std::string slug,
                                                                     std::string cloud) {
  auto reading = cookie_header_for(app, address);
  auto cookie = co_await std::move(reading);
  if (!cookie) co_return std::unexpected(cookie.error());

  ExportFile kept(move_file_path(app));
  net::HttpRequest request{.method = "GET", .url = address + "/api/move/export"};
  request.headers.emplace_back("Cookie", std::move(*cookie));
  request.keep_cut_reply = true;
  request.body_sink = [&kept](std::string_view bytes) { return kept.write(bytes); };
  auto sending = net::co_send(move_http_client(), std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) {
    platform::log_line("move", reply.error());
    co_return std::unexpected(std::string(EXPORT_UNREACHABLE_TEXT));
  }
  if (!is_success(*reply)) co_return std::unexpected(response_error_text(*reply));
  // The file's own failure, else the transport's reason why the body broke off.
  if (reply->body_failure) co_return std::unexpected(kept.failure().value_or(*reply->body_failure));
  auto finishing = runtime::run_blocking([&kept] { return kept.finish(); });
  auto written = co_await std::move(finishing);
  if (!written) co_return written;

  Config config = load_config(app);
  config.moving = slug;
  config.open_workspace = slug;
  if (auto saved = save_config(app, config); !saved) co_return saved;

  auto switching = use_server(app, std::move(cloud));
  co_return co_await std::move(switching);
}

// move.json, sent as it is read: an export of any size takes no more memory than a piece of
// it. The open file stays the one sent even when a new move replaces move.json meanwhile.
class KeptExport {
 public:
  static std::optional<KeptExport> open(const fs::path& file) {
    auto opened = std::make_shared<Opened>();
    opened->fd = platform::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat about {};
    if (!opened->fd || ::fstat(opened->fd.get(), &about) != 0 || !S_ISREG(about.st_mode)) {
      return std::nullopt;
    }
    return KeptExport(std::move(opened), static_cast<std::uint64_t>(about.st_size));
  }

  // Read on the transfer's thread, which holds the file as long as it reads.
  net::HttpRequest::BodySource source() const {
    return {.size = size_,
            .read = [opened = opened_](std::uint64_t offset, std::span<char> into)
                -> std::expected<std::size_t, std::string> {
              for (;;) {
                ssize_t got =
                    ::pread(opened->fd.get(), into.data(), into.size(), static_cast<off_t>(offset));
                if (got > 0 || (got == 0 && into.empty())) return static_cast<std::size_t>(got);
                // Cut short since it was opened: the transport ends the transfer and says so.
                if (got == 0) {
                  opened->failed = true;
                  return 0;
                }
                if (errno == EINTR) continue;
                opened->failed = true;
                return std::unexpected(platform::os_error_text(errno));
              }
            }};
  }
  // Whether reading the file failed, or found it cut short, during the transfer.
  bool failed() const { return opened_->failed; }

 private:
  struct Opened {
    platform::UniqueFd fd;
    std::atomic<bool> failed{false};
  };
  KeptExport(std::shared_ptr<Opened> opened, std::uint64_t size)
      : opened_(std::move(opened)), size_(size) {}

  std::shared_ptr<Opened> opened_;
  std::uint64_t size_;
};

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> import_there(App& app,
                                                                                std::string cloud) {
  auto file = move_file_path(app);
  if (!file) co_return std::unexpected(std::string(NO_CONFIG_FOLDER_TEXT));
  auto opening = runtime::run_blocking([&file] { return KeptExport::open(*file); });
  auto held = co_await std::move(opening);
  if (!held) co_return std::unexpected(std::string(EXPORT_GONE_TEXT));

  auto reading = cookie_header_for(app, cloud);
  auto cookie = co_await std::move(reading);
  if (!cookie) co_return std::unexpected(cookie.error());

  net::HttpRequest request{.method = "POST", .url = cloud + "/api/move/import?pause=1"};
  request.headers.emplace_back("Cookie", std::move(*cookie));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body_source = held->source();
  request.keep_cut_reply = true;
  // An upload redirected by 301 or 302 must still reach the import whole.
  request.keep_method_on_redirect = true;
  auto sending = net::co_send(move_http_client(), std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) {
    platform::log_line("bring in", reply.error());
    // Reading move.json failed on the way: the transport's text says how, not the network.
    if (held->failed()) co_return std::unexpected(reply.error());
    co_return std::unexpected(std::string(IMPORT_UNREACHABLE_TEXT));
  }
  if (!is_success(*reply)) co_return std::unexpected(response_error_text(*reply));
  // The transport's reason why the body broke off.
  if (reply->body_failure) co_return std::unexpected(*reply->body_failure);
  try {
    co_return nlohmann::json::parse(reply->body.begin(), reply->body.end());
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<void> move_to_cloud(App& app, std::string address, std::string slug) {
  auto moving = move_to_cloud(app, std::move(address), std::move(slug), std::string(CLOUD_ADDRESS));
  co_await std::move(moving);
}

boost::asio::awaitable<void> move_to_cloud(App& app, std::string address, std::string slug,
                                           std::string cloud) {
  auto exporting = export_here(app, std::move(address), std::move(slug), std::move(cloud));
  auto moved = co_await std::move(exporting);
  if (!moved) dispatch_page_event(app, "mirl-desktop-move-error", moved.error());
}

boost::asio::awaitable<void> bring_in(App& app) {
  auto bringing = bring_in(app, std::string(CLOUD_ADDRESS));
  co_await std::move(bringing);
}

boost::asio::awaitable<void> bring_in(App& app, std::string cloud) {
  auto importing = import_there(app, std::move(cloud));
  auto imported = co_await std::move(importing);
  if (!imported) {
    dispatch_page_event(app, "mirl-desktop-moved", {{"error", imported.error()}});
    co_return;
  }
  clear_moving(app);
  dispatch_page_event(app, "mirl-desktop-moved", {{"moved", std::move(*imported)}});
}

boost::asio::awaitable<std::expected<std::string, std::string>> cookie_header_for(
    App& app, std::string address) {
  auto url = net::parse_url(address);
  if (!url) co_return std::unexpected(std::string(NOT_A_URL_TEXT));
  auto reading =
      runtime::run_blocking([&app, href = url->href()] { return read_main_cookies(app, href); });
  co_return co_await std::move(reading);
}

std::expected<std::string, std::string> read_main_cookies(App& app, const std::string& url) {
  using Found = std::expected<std::vector<Cookie>, std::string>;
  auto found = runtime::wait_on_main<Found>(app.shell(), [&app, url]() -> Found {
    Shell& shell = app.shell();
    if (!shell.has_window("main")) return std::unexpected(std::string(WINDOW_CLOSED_TEXT));
    return shell.cookies_for_url("main", url);
  });
  // No answer means the event loop has ended, and window main with it.
  if (!found) return std::unexpected(std::string(WINDOW_CLOSED_TEXT));
  if (!*found) return std::unexpected(found->error());
  std::string header;
  for (const Cookie& cookie : **found) {
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  return header;
}

std::string response_error_text(const net::HttpReply& reply) {
  auto body = nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_string()) return error->get<std::string>();
  }
  return "Mirl answered " + net::status_text(reply.status);
}

net::HttpClient move_http_client() {
  return net::HttpClient{std::chrono::milliseconds(MOVE_REQUEST_LIMIT)};
}

std::expected<void, std::string> write_move_file(const fs::path& file, std::string_view bytes) {
  return platform::replace_file(file, bytes);
}

}  // namespace mirl
