#include "net/http.hpp"

#include <algorithm>
#include <atomic>
#include <stop_token>

#include "net/http_transport.hpp"
#include "platform/module.hpp"
#include "runtime/exit.hpp"
#include "runtime/runtime.hpp"

namespace mirl::net {
namespace {

// RFC 9110 token: what a method or a header name may be made of.
bool is_token(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool is_url_text(std::string_view text) {
  return !text.empty() && std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

// Made on the first transfer of any copy, so that a client made at start loads nothing.
struct HttpClient::Shared {
  std::atomic<HttpShare*> share{nullptr};

  Shared() = default;
  ~Shared() {
    // A share was made, so the transport is at hand.
    if (HttpShare* made = share.load(); made != nullptr) {
      if (auto transport = http_transport()) (*transport)->close_share(made);
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  HttpShare* get(const HttpTransport& transport) {
    if (HttpShare* made = share.load(std::memory_order_acquire)) return made;
    HttpShare* made = transport.open_share();
    if (made == nullptr) return nullptr;
    // Two first transfers at once both make one; the later keeps the first's.
    HttpShare* first = nullptr;
    if (!share.compare_exchange_strong(first, made, std::memory_order_acq_rel)) {
      transport.close_share(made);
      return first;
    }
    return made;
  }
};

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> total_limit, std::size_t body_limit)
    : total_limit_(total_limit), body_limit_(body_limit), shared_(std::make_shared<Shared>()) {}

std::expected<HttpReply, std::string> HttpClient::send(const HttpRequest& request) const {
  if (!is_token(request.method)) return std::unexpected("The request's method isn't valid");
  if (!is_url_text(request.url)) return std::unexpected("The address isn't a valid URL");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected("A header's name isn't valid");
    if (!is_header_value(value)) return std::unexpected("Invalid value for the header " + name);
  }
  // An exit before any transfer leaves the transport unloaded.
  const std::stop_token quitting = runtime::exit_token();
  if (quitting.stop_requested()) return std::unexpected(std::string(TRANSFER_CANCELLED_TEXT));
  auto transport = http_transport();
  if (!transport) return std::unexpected(transport.error());

  // Held for the transfer: the share outlives every handle that points at it.
  const std::shared_ptr<Shared> shared = shared_;
  auto limit = request.limit ? request.limit : total_limit_;
  if (limit == no_limit) limit.reset();
  return (*transport)->send(shared->get(**transport), request, limit, body_limit_, quitting);
}

std::expected<const HttpTransport*, std::string> load_http_transport(
    const std::filesystem::path& folder) {
  auto entry = platform::module_entry(HTTP_MODULE, HTTP_MODULE_ENTRY, folder);
  if (!entry) return std::unexpected(entry.error());
  return reinterpret_cast<const HttpTransport* (*)()>(*entry)();
}

void set_body(HttpRequest& request, std::string_view content_type,
              std::vector<std::uint8_t> bytes) {
  std::erase_if(request.headers, [](const auto& header) {
    return equal_ignoring_case(header.first, "Content-Type");
  });
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::move(bytes);
}

void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value) {
  // Text that isn't UTF-8 (a host name in a legacy encoding) is replaced, not thrown over.
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  set_body(request, "application/json", {text.begin(), text.end()});
}

void set_octet_stream_body(HttpRequest& request, std::vector<std::uint8_t> bytes) {
  set_body(request, "application/octet-stream", std::move(bytes));
}

boost::asio::awaitable<std::expected<HttpReply, std::string>> co_send(HttpClient client,
                                                                      HttpRequest request) {
  // Named rather than a temporary inside the co_await: GCC 12 destroys such a temporary twice.
  auto transfer = [client = std::move(client), request = std::move(request)] {
    return client.send(request);
  };
  co_return co_await runtime::run_blocking(std::move(transfer));
}

bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

}  // namespace mirl::net
