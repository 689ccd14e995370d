// HTTP transfers on libcurl: the code of the program's HTTP module, linked into the tests.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/http_transport.hpp"

namespace mirl::net {
namespace {

constexpr long max_redirects = 10;
constexpr std::size_t max_head_bytes = 256 * 1024;
// The longest a transfer sleeps between looks at its sockets; the exit wakes it sooner.
constexpr int poll_slice_ms = 1000;

constexpr std::string_view SOURCE_ENDED_EARLY_TEXT = "The file got shorter while it was sent";

std::string size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

struct Transfer {
  std::size_t body_limit;
  const HttpRequest::BodySink* sink = nullptr;
  HttpReply reply;
  std::size_t head_bytes = 0;
  bool body_too_large = false;
  bool head_too_large = false;
  int head_status = 0;  // of the head being read, from its status line
  bool has_location = false;
  // The final reply's head has arrived whole: from now on a failure only cuts its body.
  bool head_done = false;
  std::optional<std::string> sink_failure;
  const std::optional<HttpRequest::BodySource>* source = nullptr;
  std::uint64_t sent = 0;  // of the source's bytes
  std::optional<std::string> source_failure;
};

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.sink && *transfer.sink && transfer.head_done && transfer.head_status >= 200 &&
      transfer.head_status <= 299) {
    if (auto taken = (*transfer.sink)(std::string_view(data, length)); !taken) {
      transfer.sink_failure = std::move(taken.error());
      return 0;
    }
    return length;
  }
  if (length > transfer.body_limit - transfer.reply.body.size()) {
    transfer.body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer.reply.body.insert(transfer.reply.body.end(), data, data + length);
  return length;
}

std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto& source = **transfer.source;
  const std::uint64_t left = source.size - std::min(transfer.sent, source.size);
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) return 0;
  auto got = source.read(transfer.sent, std::span<char>(into, room));
  if (!got) {
    transfer.source_failure = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  // curl would take an early 0 for the body's end and wait for a reply that never comes: the
  // server still waits for the bytes declared.
  if (*got == 0) {
    transfer.source_failure = std::string(SOURCE_ENDED_EARLY_TEXT);
    return CURL_READFUNC_ABORT;
  }
  const std::size_t taken = std::min(*got, room);
  transfer.sent += taken;
  return taken;
}

// A redirect that keeps the method sends the body again from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > (*transfer.source)->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called once per header line, for every reply head curl reads (redirects, 100 Continue);
// only the last head is kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.head_bytes += length;
  if (transfer.head_bytes > max_head_bytes) {
    transfer.head_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  auto& reply = transfer.reply;
  if (line.empty()) {
    // A head that curl follows elsewhere, or an interim one, is not the reply.
    transfer.head_done = transfer.head_status >= 200 &&
                         !(is_followed_redirect(transfer.head_status) && transfer.has_location);
  } else if (line.starts_with("HTTP/")) {
    reply.headers.clear();
    reply.body.clear();
    reply.reason.clear();
    transfer.head_status = 0;
    transfer.has_location = false;
    transfer.head_done = false;
    // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
    auto code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
      auto code = line.substr(code_at + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), transfer.head_status);
      auto reason_at = line.find(' ', code_at + 1);
      if (reason_at != std::string_view::npos) reply.reason = trim(line.substr(reason_at + 1));
    }
  } else if (line.starts_with(' ') || line.starts_with('\t')) {
    if (!reply.headers.empty()) {
      auto& value = reply.headers.back().second;
      value += ' ';
      value += trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    reply.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    transfer.has_location =
        transfer.has_location || equal_ignoring_case(reply.headers.back().first, "Location");
  }
  return length;
}

// curl's summary, then its detail, where this curl ends a failed connect with the summary
// again rather than the system's reason ("Connection refused").
std::string failure_text(CURLcode code, const char* detail, long os_error) {
  std::string text = curl_easy_strerror(code);
  std::string more(trim(detail));
  const std::string repeated = ": " + text;
  if (os_error != 0 && more.ends_with(repeated)) {
    more.resize(more.size() - repeated.size());
    more += ": " + std::system_category().message(static_cast<int>(os_error));
  }
  if (!more.empty() && more != text) text += ": " + more;
  return text;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The easy handle's time in the multi handle; it leaves before either is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), added_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attached() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  std::string multi_failure;  // the multi interface itself failed
};

// curl_easy_perform's loop, made to end at once when the exit token stops: the stop wakes
// the poll, and the transfer is then dropped whatever it was doing.
Outcome perform(CURLM* multi, CURL* easy, const std::stop_token& quitting) {
  Outcome outcome;
  if (quitting.stop_requested()) {
    outcome.cancelled = true;
    return outcome;
  }
  Attached attached(multi, easy);
  if (!attached.added()) {
    outcome.multi_failure = "Couldn't start an HTTP transfer";
    return outcome;
  }
  // Declared after the handles, so it is gone (and done waking) before they are cleaned up.
  std::stop_callback wake(quitting, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running > 0 && !quitting.stop_requested()) {
      code = curl_multi_poll(multi, nullptr, 0, poll_slice_ms, nullptr);
    }
    if (quitting.stop_requested()) {
      // Leaving the multi handle would otherwise wait for a name lookup still running.
      curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
      outcome.cancelled = true;
      return outcome;
    }
    if (code != CURLM_OK) {
      outcome.multi_failure = curl_multi_strerror(code);
      return outcome;
    }
    if (running == 0) break;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      outcome.code = message->data.result;
    }
  }
  return outcome;
}

// Thread-safe in this curl (its features name "threadsafe"); a once-flag all the same, since
// the first transfers may start together.
bool start_curl() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return started;
}

// Whether transfers verify against libcurl's certificate folder alone. Debian's libcurl also
// names a bundle of the same certificates, which it parses whole for every new connection
// (25-30 ms of CPU); from a hashed folder OpenSSL reads only the issuer's file.
bool use_certificate_folder(CURL* handle) {
  static const bool hashed = [handle] {
    char* folder = nullptr;
    return curl_easy_getinfo(handle, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr &&
           is_hashed_certificate_folder(folder);
  }();
  return hashed;
}

}  // namespace

bool is_hashed_certificate_folder(const std::filesystem::path& folder) {
  // OpenSSL's names: the subject's hash in 8 hex digits, a dot, a number ("5ad8a5d6.0").
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  auto is_hashed_name = [&](std::string_view name) {
    return name.size() > 9 && name[8] == '.' && std::ranges::all_of(name.substr(0, 8), is_hex) &&
           std::ranges::all_of(name.substr(9), is_digit);
  };
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code kind_error;
    if (is_hashed_name(entry->path().filename().string()) && entry->is_regular_file(kind_error))
      return true;
  }
  return false;
}

// Transfers share the DNS cache and TLS sessions, not connections: every request goes out on
// a connection of its own, so it is sent exactly once (curl resends a request that fails on a
// reused connection, which would repeat a POST and hide a dropped connection from the caller).
// curl holds these locks only while it reads or writes a cache.
struct HttpShare {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpShare*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpShare*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

namespace {

HttpShare* open_share() {
  auto made = std::make_unique<HttpShare>();
  made->share = curl_share_init();
  if (!made->share) return nullptr;
  CURLSH* share = made->share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpShare::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpShare::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, made.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return made.release();
}

void close_share(HttpShare* share) {
  if (!share) return;
  curl_share_cleanup(share->share);
  delete share;
}

std::expected<HttpReply, std::string> send(HttpShare* share, const HttpRequest& request,
                                           std::optional<std::chrono::milliseconds> limit,
                                           std::size_t body_limit,
                                           const std::stop_token& quitting) {
  if (!start_curl()) return std::unexpected("Couldn't start an HTTP transfer");
  bool has_content_type = false;
  HeaderList list(nullptr, &curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer) return false;
    list.release();
    list.reset(longer);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || equal_ignoring_case(name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected("Out of memory");
    }
  }
  const bool has_body = request.body || request.body_source;
  if (has_body) {
    // Keep curl from declaring a form or waiting for "100 Continue".
    if ((!has_content_type && !append("Content-Type:")) || !append("Expect:")) {
      return std::unexpected("Out of memory");
    }
  }

  // Declared before the easy handle, which must go first: it points at all of them.
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{.body_limit = body_limit,
                    .sink = &request.body_sink,
                    .reply = {},
                    .source = &request.body_source};
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!multi || !easy) return std::unexpected("Couldn't start an HTTP transfer");
  CURL* handle = easy.get();

  long limit_ms = 0;  // curl's "no limit"
  if (limit) limit_ms = std::max<long>(1, limit->count());

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  if (share) curl_easy_setopt(handle, CURLOPT_SHARE, share->share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
  if (request.keep_method_on_redirect) {
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, CURL_REDIR_POST_301 | CURL_REDIR_POST_302);
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (use_certificate_folder(handle)) curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  // A streamed body has no limit; the others are held to it by on_body as well.
  if (!request.body_sink) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

  static constexpr char empty[] = "";
  const char* body_data = request.body && !request.body->empty()
                              ? reinterpret_cast<const char*>(request.body->data())
                              : empty;
  const auto body_size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
  if (request.body_source && !request.body) {
    // Set as POST, so curl reads the body from the source (and a 303 turns it into a GET).
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source->size));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    // Set as POST rather than by name, so a 303 (or 301/302) turns it into a GET.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_data);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_data);
    }
  }

  const Outcome outcome = perform(multi.get(), handle, quitting);
  if (outcome.cancelled) return std::unexpected(std::string(TRANSFER_CANCELLED_TEXT));
  if (!outcome.multi_failure.empty()) return std::unexpected(outcome.multi_failure);
  const CURLcode code = outcome.code;
  if (transfer.head_too_large) return std::unexpected("The reply's header is too large");

  // The body couldn't be read: nothing of the reply counts.
  if (transfer.source_failure) return std::unexpected(std::move(*transfer.source_failure));
  std::optional<std::string> failure;
  if (transfer.sink_failure) {
    failure = std::move(transfer.sink_failure);
  } else if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    failure = "The reply is larger than " + size_text(body_limit);
  } else if (code != CURLE_OK) {
    long os_error = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
    failure = failure_text(code, detail, os_error);
  }
  if (failure) {
    // curl refuses a declared length over the limit while it reads the head.
    const bool head_arrived =
        transfer.head_done || (code == CURLE_FILESIZE_EXCEEDED && transfer.head_status >= 200);
    if (!request.keep_cut_reply || !head_arrived) return std::unexpected(std::move(*failure));
    transfer.reply.body.clear();
    transfer.reply.body_failure = std::move(failure);
  }

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.reply.status = status != 0 ? static_cast<int>(status) : transfer.head_status;
  return std::move(transfer.reply);
}

}  // namespace

const HttpTransport& linked_http_transport() {
  static constexpr HttpTransport transport{
      .open_share = &open_share,
      .close_share = &close_share,
      .send = &send,
  };
  start_curl();
  return transport;
}

// Where the transport is linked in (the tests), it is at hand.
std::expected<const HttpTransport*, std::string> http_transport() {
  return &linked_http_transport();
}

}  // namespace mirl::net
