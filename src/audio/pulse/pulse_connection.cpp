/*
 * Runs one libpulse context on a threaded main loop and turns its asynchronous replies into
 * blocking calls. open() starts the loop and waits for the context to become ready. defaults(),
 * source() and sink() go through ask(): it starts an operation whose callback fills a Pending on
 * the loop thread while the caller sleeps in wait_for. Every wait is bounded by a one-shot timer
 * on the context, and each callback signals the loop so that waiters recheck their condition.
 * Callers outside these methods must hold the loop's lock for wait_for, signal and last_error.
 */
#include "audio/pulse/pulse_connection.hpp"

#include <pulse/rtclock.h>

namespace mirl::audio::pulse {
namespace {

// State shared between wait_for and its timer. It is written on the loop thread and read by the
// waiter under the lock.
struct Expiry {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void on_expired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto& expiry = *static_cast<Expiry*>(data);
  expiry.expired = true;
  pa_threaded_mainloop_signal(expiry.loop, 0);
}

// Wakes any waiter on every context state change. So open()'s wait ends on READY, and any wait_for
// ends when the context fails.
void on_context_state(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// An answer the main loop's thread fills in for a waiting caller.
template <class T>
struct Pending {
  Connection* connection;
  // Stays empty when the server's callback brought no info. ask() then returns a default Reply:
  // empty strings for defaults, none for a source or sink.
  std::optional<T> value;
  bool done = false;

  void finish() {
    done = true;
    connection->signal();
  }
};

std::string text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(
    const std::string& application_name) {
  // Built with new because the constructor is private. On any early return, the destructor frees
  // whichever of loop and context was made.
  std::shared_ptr<Connection> connection(new Connection);
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return std::unexpected("the sound system couldn't be set up");
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), application_name.c_str());
  if (!connection->context_) return std::unexpected("the sound system couldn't be set up");
  // Registered before the loop starts, so no state change can be missed.
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  if (pa_threaded_mainloop_start(connection->loop_) < 0)
    return std::unexpected("the sound system couldn't be set up");

  // The lock is taken only once the loop runs, since pa_context_connect and the wait both need it.
  auto guard = connection->lock();
  // Never spawn a server: a missing one is the user's to start.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected("can't reach the sound server (" + connection->last_error() + ")");
  bool ready = connection->wait_for(
      [&] { return pa_context_get_state(connection->context_) == PA_CONTEXT_READY; });
  // The context is not ready for one of two reasons. Either it failed, which is reported with
  // libpulse's reason, or the limit passed while it was still connecting.
  if (!ready) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->context_)))
      return std::unexpected("can't reach the sound server (" + connection->last_error() + ")");
    return std::unexpected(std::string("the sound server didn't answer"));
  }
  return connection;
}

// The context is torn down under the lock, in an inner scope. The lock must be released again
// before pa_threaded_mainloop_stop, which the scope's end ensures.
Connection::~Connection() {
  if (!loop_) return;
  if (context_) {
    auto guard = lock();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Connection::usable() {
  auto guard = lock();
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string Connection::last_error() { return pa_strerror(pa_context_errno(context_)); }

// The timer fires SERVER_ANSWER_LIMIT after pa_rtclock_now(), i.e. 2 s, which is 2,000,000 µs.
// Each pa_threaded_mainloop_wait releases the lock until a signal arrives, so callbacks can run
// meanwhile. The loop also ends once the context leaves a good state. If no timer can be made,
// done() is checked once without waiting.
bool Connection::wait_for(const std::function<bool()>& done) {
  Expiry expiry{loop_};
  auto limit = std::chrono::duration_cast<std::chrono::microseconds>(SERVER_ANSWER_LIMIT);
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()), on_expired, &expiry);
  if (!timer) return done();
  while (!done() && !expiry.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
    pa_threaded_mainloop_wait(loop_);
  // The timer is freed whether or not it fired, so on_expired can never touch the Expiry on this
  // stack frame afterwards.
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

template <class Reply, class Start>
std::expected<Reply, std::string> Connection::ask(Start start) {
  auto guard = lock();
  Pending<Reply> pending{this};
  pa_operation* operation = start(pending);
  if (!operation)
    return std::unexpected("the sound server refused a question (" + last_error() + ")");
  // pending lives on this stack frame, and its address was handed to the operation as callback
  // data.
  bool answered = wait_for([&pending] { return pending.done; });
  // A cancelled operation never calls back, so `pending` may go out of scope.
  if (!answered) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (answered) return pending.value.value_or(Reply{});
  // The context's state tells a lost server apart from a plain timeout.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
    return std::unexpected("lost the sound server (" + last_error() + ")");
  return std::unexpected(std::string("the sound server didn't answer"));
}

std::expected<ServerDefaults, std::string> Connection::defaults() {
  return ask<ServerDefaults>([this](Pending<ServerDefaults>& pending) {
    return pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto& pending = *static_cast<Pending<ServerDefaults>*>(data);
          if (info)
            pending.value = ServerDefaults{.sink = text_or_empty(info->default_sink_name),
                                           .source = text_or_empty(info->default_source_name)};
          pending.finish();
        },
        &pending);
  });
}

std::expected<std::optional<SourceInfo>, std::string> Connection::source(const std::string& name) {
  return ask<std::optional<SourceInfo>>([this, &name](Pending<std::optional<SourceInfo>>& pending) {
    return pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto& pending = *static_cast<Pending<std::optional<SourceInfo>>*>(data);
          // The list ends with eol > 0, or eol < 0 when there is no such source.
          if (eol != 0) return pending.finish();
          // Info arrives in a call with eol equal to 0. The found entry is stored here, and finish
          // waits for the closing call.
          if (info)
            pending.value = SourceInfo{.name = text_or_empty(info->name),
                                       .description = text_or_empty(info->description),
                                       .is_monitor = info->monitor_of_sink != PA_INVALID_INDEX,
                                       .spec = info->sample_spec,
                                       .map = info->channel_map};
        },
        &pending);
  });
}

std::expected<std::optional<SinkInfo>, std::string> Connection::sink(const std::string& name) {
  return ask<std::optional<SinkInfo>>([this, &name](Pending<std::optional<SinkInfo>>& pending) {
    return pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto& pending = *static_cast<Pending<std::optional<SinkInfo>>*>(data);
          if (eol != 0) return pending.finish();
          if (info)
            pending.value = SinkInfo{.name = text_or_empty(info->name),
                                     .description = text_or_empty(info->description),
                                     .monitor_source = text_or_empty(info->monitor_source_name),
                                     .spec = info->sample_spec,
                                     .map = info->channel_map};
        },
        &pending);
  });
}

}  // namespace mirl::audio::pulse
