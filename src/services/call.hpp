#pragma once
// Call recording: the one recording slot, the start against the server, the upload of the
// recorder's parts with their retries and the finish, and what the user sees meanwhile (the
// call pill, the tray, notifications).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/pills.hpp"
#include "runtime/channel.hpp"
#include "services/call_state.hpp"
#include "services/capture.hpp"

namespace mirl {

class App;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Delays = std::vector<std::chrono::steady_clock::duration>;

// The waits before the final passes of an upload loop.
inline const Delays RETRY_DELAYS = {std::chrono::seconds(0),  std::chrono::seconds(2),
                                    std::chrono::seconds(5),  std::chrono::seconds(15),
                                    std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr auto PILL_TICK = std::chrono::seconds(1);
inline constexpr auto QUIT_POLL = std::chrono::milliseconds(100);
inline constexpr int QUIT_POLLS = 150;

inline constexpr std::string_view CALL_PILL = "call-pill";
inline constexpr std::string_view CALL_PILL_TITLE = "Mirl is recording your call";
inline constexpr std::string_view PILL_PAGE = "pill.html";
inline constexpr std::string_view COULDNT_START_TITLE = "Mirl couldn't start recording";
inline constexpr std::string_view ALREADY_RECORDING_TEXT =
    "A call is already recording on this computer. Stop it first.";
inline constexpr std::string_view NOT_WAITING_TEXT = "This call isn't waiting to be recorded.";
inline constexpr std::string_view RECORDER_DIDNT_START_TEXT = "The recorder didn't start.";
inline constexpr std::string_view PART_OF_CALL_TITLE = "Recording part of the call";
inline constexpr std::string_view DIDNT_REACH_TITLE = "Your call's recording didn't all reach Mirl";
inline constexpr std::string_view NOTES_FROM_WHAT_ARRIVED =
    "Mirl writes the notes from what arrived.";

// The pending parts of an upload loop by part number, lowest first.
using PendingParts = std::map<unsigned, AudioPart>;

struct PartOutcome {
  enum class Kind { stored, conflict, failed };
  Kind kind = Kind::failed;
  std::string text;  // why it failed
};

// "/api/meetings/<id>" with the id as one path segment, whatever it holds.
std::string meeting_path(std::string_view meeting);

// The start task of the `record` action.
boost::asio::awaitable<void> start_recording(App& app, std::string meeting);

boost::asio::awaitable<PartOutcome> upload_part(App& app, std::string meeting, unsigned number,
                                                const AudioPart& bytes);

// One per recording: uploads each part as it comes, then works through the final passes,
// waiting `delays` before each.
boost::asio::awaitable<void> upload_loop(App& app, std::string meeting,
                                         runtime::Receiver<AudioPart> parts, StopFlag stop,
                                         Delays delays = RETRY_DELAYS);

// Refreshes the call pill every `tick` while a recording is in the slot.
boost::asio::awaitable<void> call_pill_ticker(App& app,
                                              std::chrono::steady_clock::duration tick = PILL_TICK);

// Any thread. Takes the recording out of the slot and tells its recorder to stop.
void stop_recording(App& app);
// Empties the slot only when it holds the recording of that very stop flag.
void clear_recorder(App& app, const StopFlag& stop);
bool is_recording(const App& app);
// "Recording your call · 1:05", or none when nothing records.
std::optional<std::string> recording_label(const App& app);
// Brings the call pill and the tray up to date.
void refresh_call_pill(App& app);
// Any thread: hands the pill's words (none hides it) to the main thread.
void show_pill(App& app, std::string label, std::string title, std::optional<PillText> text);
// A desktop notification; failures are ignored.
void show_notification(App& app, std::string_view title, std::string_view body);

// The tray's quit: stops the recording, waits up to QUIT_POLLS polls for the uploads, stops
// the lending agent and exits with code 0.
boost::asio::awaitable<void> quit_after_uploads(
    App& app, std::chrono::steady_clock::duration poll = QUIT_POLL);

// The reply of the command call_pill: the pill's words, or null when nothing records.
nlohmann::json call_pill(const App& app);

}  // namespace mirl
