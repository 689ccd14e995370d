#pragma once
// One client connection to the sound server on libpulse's threaded main loop. Every wait on
// the server is bounded: a server that hangs never answers.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirl::audio::pulse {

// How long the program waits for any one answer of the sound server.
constexpr auto SERVER_ANSWER_LIMIT = std::chrono::seconds(2);

struct SourceInfo {
  std::string name;
  std::string description;
  bool is_monitor = false;  // the monitor of a sink: what it plays, not a microphone
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct SinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct ServerDefaults {
  std::string sink;    // empty when the server has none
  std::string source;  // empty when the server has none
};

class Connection {
 public:
  // Connects without ever starting a server of its own.
  static std::expected<std::shared_ptr<Connection>, std::string> open(
      const std::string& application_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the server still talks to us.
  bool usable();

  std::expected<ServerDefaults, std::string> defaults();
  // None when the server has no source (sink) of that name.
  std::expected<std::optional<SourceInfo>, std::string> source(const std::string& name);
  std::expected<std::optional<SinkInfo>, std::string> sink(const std::string& name);

  // The main loop's lock: callbacks of this connection's objects run under it, on its thread.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  Lock lock() { return Lock(loop_); }

  // With the lock held: waits until done() holds, the context fails or the answer limit
  // passes; false when done() still doesn't hold.
  bool wait_for(const std::function<bool()>& done);
  // With the lock held: wakes up wait_for.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  pa_context* context() { return context_; }
  // With the lock held: the server's last error as text.
  std::string last_error();

 private:
  Connection() = default;
  template <class Reply, class Start>
  std::expected<Reply, std::string> ask(Start start);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace mirl::audio::pulse
