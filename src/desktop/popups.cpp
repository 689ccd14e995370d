/*
 * Routes window main's pop-up requests by URL. "about:blank" builds one always-on-top,
 * content-protected recording window; an http or https request with a size builds the sign-in
 * window, replacing any earlier one; a sizeless web link or a mailto link goes to the shell's link
 * opener. Each path returns the built window's label or nothing. Sign-in closes itself: its
 * page-load handler waits for a finished load on main's start origin, then a detached thread
 * sleeps 1.5 s and posts the destruction back to the main thread.
 */
#include "desktop/popups.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "net/url.hpp"
#include "platform/system.hpp"

namespace mirl {
namespace {

// One second plus 500,000,000 ns, that is 1.5 s.
constexpr auto SIGN_IN_CLOSE_DELAY = std::chrono::seconds(1) + std::chrono::nanoseconds(500000000);

// The label is taken from spec before the build; on failure the shell's error is logged under
// log_area and nothing is returned.
std::optional<std::string> build_popup(App& app, WindowSpec spec, std::string_view log_area) {
  std::string label = spec.label;
  if (auto built = app.shell().build_window(spec); !built) {
    platform::log_line(log_area, built.error());
    return std::nullopt;
  }
  return label;
}

}  // namespace

// A URL that doesn't parse gives false; only these three schemes pass.
bool is_http_or_about(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed &&
         (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "about");
}

bool is_about_blank(std::string_view url) { return url == "about:blank"; }

std::optional<std::string> on_main_new_window(const MainWindowContext& context,
                                              const PopupRequest& request) {
  App& app = *context.app;
  Shell& shell = app.shell();
  if (request.url == "about:blank") {
    // A second blank pop-up is refused while a recording window exists; it is not replaced, unlike
    // sign-in.
    if (shell.has_window("recording")) return std::nullopt;
    WindowSpec spec{.label = "recording",
                    .url = request.url,
                    .title = "Recording",
                    .inner_size = request.size.value_or(Size{}),
                    .centered = !request.position,
                    .minimizable = false,
                    .position = request.position,
                    .maximizable = false,
                    .always_on_top = true,
                    .skip_taskbar = true,
                    .content_protected = true,
                    .opener = "main",
                    .navigation_filter = is_about_blank};
    return build_popup(app, std::move(spec), "recording window");
  }
  auto parsed = net::parse_url(request.url);
  // An unparsable URL gets an empty scheme, so it matches nothing below and is refused.
  std::string_view scheme = parsed ? std::string_view(parsed->scheme) : std::string_view{};
  if (scheme == "http" || scheme == "https") {
    // Without a size the request is a plain link, opened outside the app.
    if (!request.size) {
      shell.open_link(parsed->href());
      return std::nullopt;
    }
    // The earlier sign-in window goes first so the new one can take the same label.
    if (shell.has_window("sign-in")) (void)shell.destroy_window("sign-in");
    // Captured by value, so the page-load handler doesn't refer back to context.
    std::string start_origin = context.start_origin;
    WindowSpec spec{.label = "sign-in",
                    .url = request.url,
                    .title = "Sign in",
                    .inner_size = *request.size,
                    .centered = !request.position,
                    .position = request.position,
                    .opener = "main",
                    .navigation_filter = is_http_or_about,
                    .on_page_load = [&app, start_origin](std::string_view url, bool finished) {
                      on_sign_in_window_load(app, start_origin, "sign-in", url, finished);
                    }};
    return build_popup(app, std::move(spec), "sign-in window");
  }
  // Any other scheme is refused without a word.
  if (scheme == "mailto") shell.open_link(parsed->href());
  return std::nullopt;
}

void on_sign_in_window_load(App& app, const std::string& start_origin, std::string_view label,
                            std::string_view url, bool finished) {
  if (!finished) return;
  auto parsed = net::parse_url(url);
  // Pages on other origins keep the window open.
  if (!parsed || parsed->origin() != start_origin) return;
  // The wait runs on its own thread so the page-load handler returns at once.
  std::thread([&app, label = std::string(label)] { destroy_window_later(app, label); }).detach();
}

void destroy_window_later(App& app, std::string label) {
  std::this_thread::sleep_for(SIGN_IN_CLOSE_DELAY);
  app.shell().post_to_main([&app, label = std::move(label)] {
    // The window may be gone already, so it is looked up before it is destroyed.
    if (app.shell().has_window(label)) (void)app.shell().destroy_window(label);
  });
}

}  // namespace mirl
