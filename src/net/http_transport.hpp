#pragma once
// What HttpClient needs of libcurl, whose libraries the first page never needs: the program
// loads it from a module of its own on the first transfer; the tests link it in
// (curl_transport.cpp).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace mirl::net {

// The DNS cache and TLS sessions that the copies of one client share.
struct HttpShare;

struct HttpTransport {
  // Null when it can't be made: the transfers then go without one.
  HttpShare* (*open_share)();
  void (*close_share)(HttpShare* share);
  // One transfer of a request that is well formed (HttpClient::send checks it first). limit:
  // the whole transfer's, none for no limit. Ends at once with TRANSFER_CANCELLED_TEXT when
  // `quitting` stops.
  std::expected<HttpReply, std::string> (*send)(HttpShare* share, const HttpRequest& request,
                                                std::optional<std::chrono::milliseconds> limit,
                                                std::size_t body_limit,
                                                const std::stop_token& quitting);
};

// The transport, or why it can't be had (the user-facing text). Once had, it stays.
std::expected<const HttpTransport*, std::string> http_transport();

// The transport of this build, as the module hands it out; the first call starts libcurl.
const HttpTransport& linked_http_transport();

// The transport from the module in `folder` (the program's folder when empty).
std::expected<const HttpTransport*, std::string> load_http_transport(
    const std::filesystem::path& folder = {});

// Whether `folder` holds certificates under OpenSSL's hashed names: then transfers verify
// against it rather than the bundle of the same certificates.
bool is_hashed_certificate_folder(const std::filesystem::path& folder);

// Header names compare so (ASCII letters only), on both sides of the transport.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The module and its entry: `const HttpTransport* ENTRY()`.
inline constexpr std::string_view HTTP_MODULE = "mirl_http.so";
inline constexpr const char* HTTP_MODULE_ENTRY = "mirl_http_transport";

}  // namespace mirl::net
