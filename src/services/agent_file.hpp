#pragma once
// agent.json: what lending this computer needs across restarts. It is never kept as the
// truth: every use looks at the file, every change reads it, edits the record and writes it
// back whole.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

struct LentFolder {
  std::string path;         // as the folder picker gave it
  bool can_change = false;  // "canChange": bots may change files, not only read them
  bool operator==(const LentFolder&) const = default;
};

struct ScreenLend {
  bool on = false;
  std::vector<std::string> bots;  // allowed bot ids, in the order they were allowed
  bool operator==(const ScreenLend&) const = default;
};

struct AgentFile {
  std::optional<std::string> server;  // the paired server's origin
  std::optional<std::string> token;   // the agent's credential; its presence means "paired"
  std::optional<std::string> device_id;
  std::vector<LentFolder> folders;
  ScreenLend screen;
  bool operator==(const AgentFile&) const = default;
};

// <user profile>/.mirl/agent.json
std::filesystem::path agent_file_path();

// Never fails: a missing, unreadable or malformed file reads as the default record. While the
// file keeps the size, identity and times it had at an earlier read (and was not written in
// the moments before that read), that read's record is the answer and the file is not opened.
AgentFile load_agent_file();
// The error is the file system's text.
std::expected<void, std::string> save_agent_file(const AgentFile& file);

// The record as load_agent_file reads it, for a reader that runs often (the tray). While
// watch_agent_file watches the file's folder, the record of the last read is the answer, with
// no system call, until something reports a change: a save by this program, seen by every
// read that starts after the save returned, or the watch's notice of a change by anyone else,
// seen by every read that starts after the watch drained it. Unwatched, it reads as
// load_agent_file does.
std::shared_ptr<const AgentFile> watched_agent_file();
// Watches the file's folder on the run time until `stop`; one such task per process. After
// each change it drains, on_change runs on the run time: a read that began before the drain
// may have kept the record from before. A folder that can't be watched (missing, a link, the
// system's limits) or whose watch ended is watched again by a later read that finds the file
// changed.
boost::asio::awaitable<void> watch_agent_file(std::stop_token stop,
                                              std::function<void()> on_change);
// Whether reads of the file at agent_file_path() rely on the watch now.
bool agent_file_watched();
// Deletes the copies that saves cut short by a crash left beside the file (each holds the
// token). Only before the run's first save: a save in progress has such a copy too.
void remove_stale_agent_saves();

// The text rules apart from the disk, for tests: none for anything that breaks them.
std::optional<AgentFile> parse_agent_file(std::string_view text);
std::string agent_file_text(const AgentFile& file);

}  // namespace mirl
