#pragma once
// Blocking HTTP transfers on libcurl. Run them on the run time's blocking pool, never on a
// worker of the run time or on the main thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::net {

// A request limit that means "no limit at all", overriding the client's.
inline constexpr std::chrono::milliseconds no_limit = std::chrono::milliseconds::max();

// The largest reply body held in memory; a body streamed to a sink has no limit.
inline constexpr std::size_t max_reply_body = 64 * 1024 * 1024;

// The failure of a transfer that the program's exit cut short, whatever had arrived.
inline constexpr std::string_view TRANSFER_CANCELLED_TEXT =
    "The transfer was cancelled: Mirl is quitting";

// None of the control characters (tab aside) that would split or corrupt a request on the
// wire.
bool is_header_value(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::vector<std::uint8_t>> body;
  // A body read as it is sent rather than held (when there is no `body`): `size` bytes in
  // all, each piece read into `into` from `offset` (from 0 again when a redirect sends the
  // body anew); a read gives the bytes it put there, or the failure that ends the transfer.
  // A read of no bytes before `size` were sent ends the transfer as a failure too.
  struct BodySource {
    std::uint64_t size = 0;
    std::function<std::expected<std::size_t, std::string>(std::uint64_t offset,
                                                          std::span<char> into)>
        read;
  };
  std::optional<BodySource> body_source;
  // None: the client's limit; no_limit: none; otherwise the whole transfer's limit.
  std::optional<std::chrono::milliseconds> limit;
  // When the reply's head arrived but its body broke off (cut, stalled past the limit, over
  // the size limit), give the reply with its status and body_failure rather than a failure.
  bool keep_cut_reply = false;
  // When set, a 2xx final reply's body goes to the sink piece by piece as it arrives, with no
  // size limit, and the reply's body stays empty; other replies are read as usual. A sink's
  // failure ends the transfer with the sink's text (as the body's failure, kept or not).
  using BodySink = std::function<std::expected<void, std::string>(std::string_view)>;
  BodySink body_sink;
  // A POST redirected by 301 or 302 stays a POST with its body, as on 307 and 308, rather than
  // becoming a GET without it; a 303 still turns it into a GET.
  bool keep_method_on_redirect = false;
};

struct HttpReply {
  int status = 0;
  std::string reason;  // from the status line; empty for HTTP/2 and later
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
  std::vector<std::uint8_t> body;
  // Why the body broke off (keep_cut_reply only); the body is then empty.
  std::optional<std::string> body_failure;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::string body_text() const { return {body.begin(), body.end()}; }
};

// Shared by any number of threads; copies share one DNS cache and TLS session cache. Each
// request has a connection of its own and is sent once. Redirects are followed, proxies come
// from the environment, TLS is verified against the system's certificate store.
class HttpClient {
 public:
  // total_limit: the whole-transfer limit of every request (none: no limit).
  explicit HttpClient(std::optional<std::chrono::milliseconds> total_limit,
                      std::size_t body_limit = max_reply_body);

  std::optional<std::chrono::milliseconds> total_limit() const { return total_limit_; }

  // The reply, whatever its status, or the transfer's failure as a readable text. A request
  // that is not well formed fails before anything is sent. The transfer ends at once with
  // TRANSFER_CANCELLED_TEXT when the thread's exit token (runtime/exit.hpp) stops.
  std::expected<HttpReply, std::string> send(const HttpRequest& request) const;

 private:
  struct Shared;
  std::optional<std::chrono::milliseconds> total_limit_;
  std::size_t body_limit_;
  std::shared_ptr<Shared> shared_;
};

// Attach a body with its Content-Type, replacing an earlier Content-Type header.
void set_body(HttpRequest& request, std::string_view content_type, std::vector<std::uint8_t> bytes);
// A plain nlohmann::json converts implicitly (its keys are already sorted).
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value);
void set_octet_stream_body(HttpRequest& request, std::vector<std::uint8_t> bytes);

// send() on the run time's blocking pool; the caller resumes on its own executor. Takes the
// client by value: a copy is cheap and outlives the caller's frame.
boost::asio::awaitable<std::expected<HttpReply, std::string>> co_send(HttpClient client,
                                                                      HttpRequest request);

}  // namespace mirl::net
