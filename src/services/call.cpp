/*
 * Records a call on this computer and sends it to the server in numbered audio parts.
 * start_recording claims the single Recording slot in the Call state, begin_recording checks that
 * the meeting is waiting, starts the recorder on its own thread and posts the start request, and
 * upload_loop then drains the recorder's channel through send_parts and final_passes. The
 * Recording's stop flag ties these together: clear_recorder empties the slot only while it still
 * holds that flag, so a loop never clears a newer recording. The uploads counter lets
 * quit_after_uploads wait for loops to end, and the pill and tray show the elapsed time from
 * recording_label.
 */
#include "services/call.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "net/http_status.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

using Clock = std::chrono::steady_clock;

// What a started recording hands to its upload loop.
struct Started {
  // The receiving end of the channel the recorder thread sends parts into; warning is the
  // recorder's start text, possibly empty, shown as a notice.
  runtime::Receiver<AudioPart> parts;
  std::string warning;
};

// The characters meeting_path keeps as they are; every other byte of an id is percent-escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// An id that no escaping keeps a path segment of its own: servers read "%2E%2E" as "..".
bool is_segment(std::string_view meeting) {
  return !meeting.empty() && meeting != "." && meeting != "..";
}

std::string answered_text(int status) { return "Mirl answered " + net::status_text(status); }

// What of a start can fail: the meeting lookup, the recorder and the start request.
boost::asio::awaitable<std::expected<Started, std::string>> begin_recording(App& app,
                                                                            std::string meeting,
                                                                            StopFlag stop) {
  // An empty or dot-only id is refused as not waiting before any request is sent.
  if (!is_segment(meeting)) co_return std::unexpected(std::string(NOT_WAITING_TEXT));
  const std::string path = meeting_path(meeting);
  auto lookup = api_get(app, path);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(found.error());
  const nlohmann::json& about = *found;
  // The is_object check comes first because value() on a non-object throws; a missing key yields
  // null, which fails the comparison.
  if (!about.is_object() || about.value("source", nlohmann::json()) != "computer" ||
      about.value("status", nlohmann::json()) != "waiting") {
    co_return std::unexpected(std::string(NOT_WAITING_TEXT));
  }

  std::promise<RecorderStart> promise;
  auto ready = promise.get_future();
  auto channel = runtime::make_channel<AudioPart>();
  try {
    // The detached thread owns the promise and the sending end, and the shared stop flag is how it
    // is told to end.
    std::thread([&backend = app.audio(), promise = std::move(promise), stop,
                 sender = std::move(channel.first)]() mutable {
      capture_call_audio(backend, std::move(promise), std::move(stop), std::move(sender));
    }).detach();
  } catch (const std::system_error& e) {
    // The promise went with the thread that never ran: the wait below reports it.
    platform::log_line("call audio", e.what());
  }

  // ready.get() blocks, so it runs through run_blocking to keep the run time free; a destroyed
  // promise with no value raises future_error.
  auto wait =
      runtime::run_blocking([ready = std::move(ready)]() mutable -> std::optional<RecorderStart> {
        try {
          return ready.get();
        } catch (const std::future_error&) {
          return std::nullopt;  // the recorder ended without a word
        }
      });
  std::optional<RecorderStart> start;
  try {
    start = co_await std::move(wait);
  } catch (const std::exception&) {
    start = std::nullopt;
  }
  if (!start) co_return std::unexpected(std::string(RECORDER_DIDNT_START_TEXT));
  // A start that is not ready carries its reason in text; a ready start's text is a warning passed
  // on in Started.
  if (!start->ready) co_return std::unexpected(start->text);

  // The server is told to start only after the recorder reports ready; on failure start_recording
  // sets the stop flag, which ends the recorder.
  auto post = api_post(app, path + "/start", nlohmann::json::object());
  auto accepted = co_await std::move(post);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return Started{.parts = std::move(channel.second), .warning = std::move(start->text)};
}

// The final passes; the give-up notice's body, or none when the loop ends silently.
boost::asio::awaitable<std::optional<std::string>> final_passes(App& app,
                                                                const std::string& meeting,
                                                                PendingParts& pending,
                                                                unsigned parts,
                                                                const Delays& delays) {
  // Each delay is one pass: wait, resend every pending part, and once none is left send finish.
  // Example: parts 0 to 4 received, 2 failed; the first pass stores 2 and sends finish with
  // "parts": 5.
  std::string last_failure;
  bool finish_conflict = false;
  for (auto delay : delays) {
    auto wait = runtime::sleep_for(delay);
    co_await std::move(wait);
    std::vector<unsigned> numbers;
    // The numbers are copied first because a stored part is erased from pending while the loop
    // runs.
    for (const auto& [number, bytes] : pending) numbers.push_back(number);
    for (unsigned number : numbers) {
      auto upload = upload_part(app, meeting, number, pending.at(number));
      auto outcome = co_await std::move(upload);
      if (outcome.kind == PartOutcome::Kind::stored) pending.erase(number);
      // A 409 on a part ends uploading with no notice.
      if (outcome.kind == PartOutcome::Kind::conflict) co_return std::nullopt;
      if (outcome.kind == PartOutcome::Kind::failed) last_failure = std::move(outcome.text);
    }
    if (!pending.empty()) continue;

    auto prepare = signed_in_request(app, "POST", meeting_path(meeting) + "/finish");
    auto prepared = co_await std::move(prepare);
    // A failure to prepare the request ends the passes at once with that error as the notice.
    if (!prepared) co_return prepared.error();
    nlohmann::json body = nlohmann::json::object();
    // After finish has answered 409, later finishes go with an empty body.
    if (!finish_conflict) body["parts"] = parts;
    net::set_json_body(prepared->request, body);
    auto send = net::co_send(*prepared->client, std::move(prepared->request));
    auto reply = co_await std::move(send);
    if (!reply) {
      last_failure = "Can't reach Mirl: " + reply.error();
    } else if (reply->status >= 200 && reply->status <= 299) {
      co_return std::nullopt;
    } else if (reply->status == 409) {
      finish_conflict = true;
    } else {
      last_failure = answered_text(reply->status);
    }
  }
  // With no failure text, as when there are no delays or finish only answered 409, the notice is
  // the bare text.
  if (last_failure.empty()) co_return std::string(NOTES_FROM_WHAT_ARRIVED);
  co_return last_failure + ". " + std::string(NOTES_FROM_WHAT_ARRIVED);
}

// The loop while the recording runs, then the final passes; the give-up notice, if any.
boost::asio::awaitable<std::optional<std::string>> send_parts(App& app, const std::string& meeting,
                                                              runtime::Receiver<AudioPart>& parts,
                                                              const Delays& delays) {
  // Counts every received part, stored or not, so at the end it is the part total sent to finish.
  unsigned next = 0;
  PendingParts pending;
  for (;;) {
    auto receive = parts.receive();
    auto part = co_await std::move(receive);
    // No part means the channel closed: the recorder ended, and the final passes follow.
    if (!part) break;
    auto upload = upload_part(app, meeting, next, *part);
    auto outcome = co_await std::move(upload);
    if (outcome.kind == PartOutcome::Kind::conflict) co_return std::nullopt;
    // A failed part is kept under its number to be resent.
    if (outcome.kind == PartOutcome::Kind::failed) pending.emplace(next, std::move(*part));
    ++next;
    if (pending.empty()) continue;
    // One more try of the oldest missing part; a 409 here changes nothing.
    auto oldest = pending.begin();
    auto retry = upload_part(app, meeting, oldest->first, oldest->second);
    auto again = co_await std::move(retry);
    if (again.kind == PartOutcome::Kind::stored) pending.erase(oldest);
  }
  auto passes = final_passes(app, meeting, pending, next, delays);
  co_return co_await std::move(passes);
}

}  // namespace

// Escapes each byte outside the unreserved set as %XX in upper-case hex, and an id that is not a
// segment also has its dots escaped: "a b" gives "/api/meetings/a%20b", ".." gives
// "/api/meetings/%2E%2E".
std::string meeting_path(std::string_view meeting) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string path = "/api/meetings/";
  const bool dots_only = !is_segment(meeting);
  for (unsigned char c : meeting) {
    if (is_unreserved(c) && !(dots_only && c == '.')) {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += HEX[c >> 4];
      path += HEX[c & 0xF];
    }
  }
  return path;
}

boost::asio::awaitable<void> start_recording(App& app, std::string meeting) {
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Claiming the slot first refuses a second start before any request; the new stop flag
  // identifies this recording.
  bool claimed = app.state<Call>().recording.with([&stop](std::optional<Recording>& slot) {
    if (slot) return false;
    slot = Recording{.stop = stop, .started = Clock::now()};
    return true;
  });
  if (!claimed) {
    show_notification(app, COULDNT_START_TITLE, ALREADY_RECORDING_TEXT);
    co_return;
  }

  // An exception from begin_recording becomes an error holding its text.
  std::expected<Started, std::string> started = std::unexpected(std::string());
  try {
    auto begin = begin_recording(app, meeting, stop);
    started = co_await std::move(begin);
  } catch (const std::exception& e) {
    started = std::unexpected(std::string(e.what()));
  }
  if (!started) {
    // Setting the flag tells the recorder thread, if it started, to end; clear_recorder frees the
    // slot only if it still holds this flag.
    stop->exchange(true);
    clear_recorder(app, stop);
    show_notification(app, COULDNT_START_TITLE, started.error());
    co_return;
  }

  // The clock restarts once the server accepted, so the pill counts from then; nothing changes if
  // stop_recording already took the slot.
  app.state<Call>().recording.with([&stop](std::optional<Recording>& slot) {
    if (slot && slot->stop == stop) slot->started = Clock::now();
  });
  if (!started->warning.empty()) show_notification(app, PART_OF_CALL_TITLE, started->warning);

  refresh_call_pill(app);
  app.runtime().spawn(call_pill_ticker(app));
  // Counted before the loop is spawned so quit_after_uploads cannot miss it.
  app.state<Call>().uploads.fetch_add(1);
  app.runtime().spawn(upload_loop(app, std::move(meeting), std::move(started->parts), stop));
}

// PUTs the bytes to the part's number: 2xx is stored, 409 is conflict, and no reply or any other
// status is failed with a text.
boost::asio::awaitable<PartOutcome> upload_part(App& app, std::string meeting, unsigned number,
                                                const AudioPart& bytes) {
  auto prepare =
      signed_in_request(app, "PUT", meeting_path(meeting) + "/parts/" + std::to_string(number));
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return PartOutcome{.kind = PartOutcome::Kind::failed, .text = prepared.error()};
  net::set_octet_stream_body(prepared->request, bytes);
  auto send = net::co_send(*prepared->client, std::move(prepared->request));
  auto reply = co_await std::move(send);
  if (!reply) {
    co_return PartOutcome{.kind = PartOutcome::Kind::failed,
                          .text = "Can't reach Mirl: " + reply.error()};
  }
  if (reply->status >= 200 && reply->status <= 299) {
    co_return PartOutcome{.kind = PartOutcome::Kind::stored};
  }
  if (reply->status == 409) co_return PartOutcome{.kind = PartOutcome::Kind::conflict};
  co_return PartOutcome{.kind = PartOutcome::Kind::failed, .text = answered_text(reply->status)};
}

boost::asio::awaitable<void> upload_loop(App& app, std::string meeting,
                                         runtime::Receiver<AudioPart> parts, StopFlag stop,
                                         Delays delays) {
  std::optional<std::string> notice;
  try {
    auto send = send_parts(app, meeting, parts, delays);
    notice = co_await std::move(send);
  } catch (const std::exception& e) {
    // The count must still go down, or a quit would wait for this loop in vain.
    platform::log_line("recording", e.what());
  }
  { auto dropped = std::move(parts); }
  // The slot is cleared and the count lowered before the pill refresh, so the pill no longer shows
  // this recording.
  stop->exchange(true);
  clear_recorder(app, stop);
  app.state<Call>().uploads.fetch_sub(1);
  refresh_call_pill(app);
  if (notice) show_notification(app, DIDNT_REACH_TITLE, *notice);
}

// Ends at the first check after the slot is emptied, so a tick of delay at most.
boost::asio::awaitable<void> call_pill_ticker(App& app, Clock::duration tick) {
  while (is_recording(app)) {
    refresh_call_pill(app);
    auto wait = runtime::sleep_for(tick);
    co_await std::move(wait);
  }
}

void stop_recording(App& app) {
  auto call = app.try_state<Call>();
  if (!call) return;
  // Taking the slot makes is_recording false at once, while the upload loop still sends what the
  // recorder hands over until the channel closes.
  auto taken = call->recording.take();
  if (!taken) return;
  taken->stop->exchange(true);
  refresh_call_pill(app);
}

void clear_recorder(App& app, const StopFlag& stop) {
  auto call = app.try_state<Call>();
  if (!call) return;
  std::optional<Recording> cleared;
  call->recording.with([&](std::optional<Recording>& slot) {
    // The cleared Recording moves into a local, so it is destroyed after with returns, not inside
    // it.
    if (slot && slot->stop == stop) cleared = std::exchange(slot, std::nullopt);
  });
}

bool is_recording(const App& app) {
  auto call = app.try_state<Call>();
  return call && call->recording.with(
                     [](const std::optional<Recording>& slot) { return slot.has_value(); });
}

std::optional<std::string> recording_label(const App& app) {
  auto call = app.try_state<Call>();
  if (!call) return std::nullopt;
  auto started = call->recording.with([](const std::optional<Recording>& slot) {
    return slot ? std::optional(slot->started) : std::nullopt;
  });
  if (!started) return std::nullopt;
  // Floors the elapsed time and clamps negatives: 125 seconds gives "2:05".
  auto seconds = std::chrono::floor<std::chrono::seconds>(Clock::now() - *started).count();
  if (seconds < 0) seconds = 0;
  std::string rest = std::to_string(seconds % 60);
  if (rest.size() < 2) rest.insert(0, "0");
  return "Recording your call \u00b7 " + std::to_string(seconds / 60) + ":" + rest;
}

void refresh_call_pill(App& app) {
  std::optional<PillText> words;
  if (auto label = recording_label(app)) words = PillText{.text = std::move(*label)};
  show_pill(app, std::string(CALL_PILL), std::string(CALL_PILL_TITLE), std::move(words));
  refresh_tray(app);
}

void show_pill(App& app, std::string label, std::string title, std::optional<PillText> text) {
  // The pill window is updated on the main thread; the task holds app by reference.
  app.shell().post_to_main(
      [&app, label = std::move(label), title = std::move(title), text = std::move(text)] {
        update_pill_window(app, label, title, PILL_PAGE, text);
      });
}

void show_notification(App& app, std::string_view title, std::string_view body) {
  (void)app.shell().show_notification(title, body);
}

// Stops the recording, then checks the uploads count at most QUIT_POLLS times, sleeping poll
// between checks; the app exits even if uploads are still running after the last poll.
boost::asio::awaitable<void> quit_after_uploads(App& app, Clock::duration poll) {
  stop_recording(app);
  for (int i = 0; i < QUIT_POLLS; ++i) {
    if (app.state<Call>().uploads.load() == 0) break;
    auto wait = runtime::sleep_for(poll);
    co_await std::move(wait);
  }
  if (app.try_state<Agent>()) stop_agent(app);
  app.shell().exit(0);
}

// Null while nothing is recording, otherwise the pill JSON with the elapsed label.
nlohmann::json call_pill(const App& app) {
  auto label = recording_label(app);
  if (!label) return nullptr;
  return pill_json(PillText{.text = std::move(*label)});
}

}  // namespace mirl
