/*
 * Implements the backend's device queries and recording streams over a shared Connection. Each
 * public method first gets the live connection from connection(), which reopens it when the server
 * has gone, then asks the server about its defaults, a source or a sink, and turns the replies
 * into Device and StreamFormat values. build_input_stream checks the device's direction and the
 * callback's sample type, picks a source (for loopback, the sink's monitor), builds a spec and
 * channel map, and returns a PulseStream that connect() has opened corked. The caller's start()
 * then uncorks it. Each stream holds the connection's shared pointer, so the connection outlives
 * its streams.
 */
#include "audio/pulse/pulse_backend.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "audio/pulse/pulse_connection.hpp"

namespace mirl::audio::pulse {
namespace {

// Blocks of about this length reach the data callback.
constexpr pa_usec_t BLOCK_USEC = 20000;

// The server converts byte order freely, so a device's format counts by its kind.
SampleFormat from_pulse(pa_sample_format_t format) {
  // Both byte orders of a kind give one SampleFormat. Any format without a case becomes other,
  // which no data callback accepts.
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::i32;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::i16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return SampleFormat::i24;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::i24_in_32;
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    case PA_SAMPLE_ALAW:
      return SampleFormat::alaw;
    case PA_SAMPLE_ULAW:
      return SampleFormat::ulaw;
    default:
      return SampleFormat::other;
  }
}

// Always asks for the native-endian variant, so the server does any byte swapping. other maps to
// PA_SAMPLE_INVALID, which pa_sample_spec_valid rejects.
pa_sample_format_t to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::i32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::i16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::i24:
      return PA_SAMPLE_S24NE;
    case SampleFormat::i24_in_32:
      return PA_SAMPLE_S24_32NE;
    case SampleFormat::u8:
      return PA_SAMPLE_U8;
    case SampleFormat::alaw:
      return PA_SAMPLE_ALAW;
    case SampleFormat::ulaw:
      return PA_SAMPLE_ULAW;
    default:
      return PA_SAMPLE_INVALID;
  }
}

StreamFormat stream_format(const pa_sample_spec& spec) {
  return {.sample_rate = spec.rate,
          .channels = spec.channels,
          .sample_format = from_pulse(spec.format)};
}

// Only f32, i32 and i16 can be delivered. The callback must hold the std::function alternative
// whose element type matches the sample size, because hand_over reads the bytes as that type.
// Every other format returns false, so build_input_stream refuses it before it contacts the
// server.
bool callback_takes(const DataCallback& callback, SampleFormat format) {
  switch (format) {
    case SampleFormat::f32:
      return std::holds_alternative<std::function<void(std::span<const float>)>>(callback);
    case SampleFormat::i32:
      return std::holds_alternative<std::function<void(std::span<const std::int32_t>)>>(callback);
    case SampleFormat::i16:
      return std::holds_alternative<std::function<void(std::span<const std::int16_t>)>>(callback);
    default:
      return false;
  }
}

std::string gone_text(const Device& device) { return "the device \"" + device.name + "\" is gone"; }

// A record stream on one source; its callbacks run on the connection's main loop thread.
class PulseStream : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DataCallback on_data, ErrorCallback on_error)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // stream_ stays null when connect never ran or pa_stream_new failed. A stream that connect left
  // failed or terminated is still unreffed, just not disconnected.
  ~PulseStream() override {
    auto guard = connection_->lock();
    if (!stream_) return;
    // Under the loop's lock no callback runs, and none is left to run afterwards.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Opens the stream corked on the source, at exactly the given spec.
  std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec,
                                           const pa_channel_map& map) {
    auto guard = connection_->lock();
    stream_ = pa_stream_new(connection_->context(), "Call recording", &spec, &map);
    if (!stream_) return std::unexpected("the sound server refused a stream (" + error() + ")");
    // Both callbacks are registered before connecting, so the change to READY or FAILED wakes the
    // wait below. Their data is `this`, which is why the destructor must clear them before the
    // object goes.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // the server's choice for all but the block size
    // fragsize sets how much the server gathers per read. For 48000 Hz, 2 channels and f32, 20000
    // µs gives 960 frames × 8 bytes = 7680 bytes. ADJUST_LATENCY lets the server size its own
    // buffering to that, and START_CORKED keeps data from flowing until start().
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(BLOCK_USEC, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected("the sound server refused a stream (" + error() + ")");
    // on_state signals every state change, so this wakes as soon as the stream leaves CREATING. A
    // wait cut off by the answer limit leaves stream_ set, and the destructor disconnects and
    // frees it.
    bool ready = connection_->wait_for(
        [this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
    if (!ready) return std::unexpected(std::string("the sound server didn't open the stream"));
    // FAILED or TERMINATED after CREATING means the server refused the record stream. The reason
    // comes from the context's last error.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected("the sound server refused a stream (" + error() + ")");
    return {};
  }

  // Uncorks the stream and waits for the server's acknowledgement. Uncork lives on this stack
  // frame, so on a timeout the operation is cancelled and its callback can no longer write to it
  // after the return.
  std::expected<void, std::string> start() override {
    auto guard = connection_->lock();
    struct Uncork {
      Connection* connection;
      bool done = false;
      bool success = false;
    } uncork{connection_.get()};
    pa_operation* operation = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto& uncork = *static_cast<Uncork*>(data);
          uncork.done = true;
          uncork.success = success != 0;
          uncork.connection->signal();
        },
        &uncork);
    if (!operation) return std::unexpected("the sound stream didn't start (" + error() + ")");
    bool answered = connection_->wait_for([&uncork] { return uncork.done; });
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) return std::unexpected(std::string("the sound server didn't start the stream"));
    if (!uncork.success) return std::unexpected("the sound stream didn't start (" + error() + ")");
    // running_ is set only after the server confirms the uncork. So on_state reports an ending
    // only for a started stream, and failures before that reach the caller as returned errors.
    running_ = true;
    return {};
  }

  // Other threads read this without the loop's lock, hence the atomic.
  bool ended() const override { return ended_.load(); }

 private:
  std::string error() { return connection_->last_error(); }

  // Signals first, so a connect() waiting on CREATING wakes for every state. A state that is no
  // longer good marks the stream ended. The error callback fires at most once, because running_ is
  // cleared before reporting.
  static void on_state(pa_stream* stream, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    self.connection_->signal();
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    self.ended_ = true;  // read callbacks run on this thread: none is left to come
    if (!self.running_) return;
    self.running_ = false;
    self.report("the sound stream stopped (" + self.error() + ")");
  }

  // Drains every fragment the server has queued in one call. pa_stream_peek gives a null pointer
  // with a nonzero size for a hole, and that fragment must still be dropped to move on. A failed
  // peek reports the error and returns without dropping.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto& self = *static_cast<PulseStream*>(data);
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0) {
        self.report("the sound stream couldn't be read (" + self.error() + ")");
        return;
      }
      if (size == 0) return;                 // nothing more to read
      if (bytes) self.deliver(bytes, size);  // a hole in the stream carries no samples
      pa_stream_drop(stream);
    }
  }

  // Dispatches to the alternative the caller stored, which callback_takes has already matched to
  // the stream's sample format.
  void deliver(const void* bytes, std::size_t size) {
    try {
      std::visit([&](const auto& callback) { hand_over(callback, bytes, size); }, on_data_);
    } catch (const std::exception& e) {
      // Nothing may unwind through the sound library.
      report(e.what());
    }
  }

  // The count rounds down: 7682 bytes of i16 give 3841 samples. The library's buffer is used
  // directly when it is aligned for T. Otherwise the samples are copied into a vector so the span
  // can be read as T, at the cost of one allocation per block.
  template <class T>
  void hand_over(const std::function<void(std::span<const T>)>& callback, const void* bytes,
                 std::size_t size) {
    std::size_t count = size / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) {
      callback(std::span(static_cast<const T*>(bytes), count));
      return;
    }
    std::vector<T> aligned(count);
    std::memcpy(aligned.data(), bytes, count * sizeof(T));
    callback(std::span<const T>(aligned));
  }

  // Runs on the loop thread. An exception from the caller's error callback is swallowed so that it
  // cannot unwind into libpulse.
  void report(const std::string& text) {
    try {
      if (on_error_) on_error_(text);
    } catch (...) {
    }
  }

  std::shared_ptr<Connection> connection_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // touched under the loop's lock only
  // Set on the loop thread and read through ended() from others.
  std::atomic<bool> ended_{false};
};

}  // namespace

PulseBackend::PulseBackend(std::string application_name)
    : application_name_(std::move(application_name)) {}

PulseBackend::~PulseBackend() = default;

// The shared pointer is copied under mutex_ and checked outside it, because usable() takes the
// loop's lock. A replaced connection is moved into `old`, so its destructor, which stops and frees
// its loop, runs after mutex_ is released. Streams that still hold the old connection keep it
// alive.
std::expected<std::shared_ptr<Connection>, std::string> PulseBackend::connection() {
  std::shared_ptr<Connection> current;
  {
    std::lock_guard lock(mutex_);
    current = connection_;
  }
  if (current && current->usable()) return current;
  auto fresh = Connection::open(application_name_);
  if (!fresh) return std::unexpected(fresh.error());
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(connection_, *fresh);
  }
  return *fresh;
}

// Returns none without an error in three cases: the server has no default source, the named source
// no longer exists, or it is a monitor. The display name falls back to the source name when the
// description is empty.
std::expected<std::optional<Device>, std::string> PulseBackend::default_input_device() {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto defaults = (*connection)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  if (defaults->source.empty()) return std::nullopt;
  auto source = (*connection)->source(defaults->source);
  if (!source) return std::unexpected(source.error());
  // A monitor hears the speakers, not the user: no microphone then.
  if (!*source || (*source)->is_monitor) return std::nullopt;
  return Device{.id = (*source)->name,
                .name = (*source)->description.empty() ? (*source)->name : (*source)->description,
                .direction = Direction::capture};
}

// Works like the input lookup, but for the default sink and without a monitor check. The Device's
// id is the sink name, which build_input_stream later resolves to the sink's monitor source.
std::expected<std::optional<Device>, std::string> PulseBackend::default_output_device() {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto defaults = (*connection)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  if (defaults->sink.empty()) return std::nullopt;
  auto sink = (*connection)->sink(defaults->sink);
  if (!sink) return std::unexpected(sink.error());
  if (!*sink) return std::nullopt;
  return Device{.id = (*sink)->name,
                .name = (*sink)->description.empty() ? (*sink)->name : (*sink)->description,
                .direction = Direction::render};
}

// Reports the device's own spec as the server states it: rate, channel count and sample kind in
// either byte order. A device that has vanished since it was found is an error here, not none.
std::expected<StreamFormat, std::string> PulseBackend::default_format(const Device& device) {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  if (device.direction == Direction::capture) {
    auto source = (*connection)->source(device.id);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(gone_text(device));
    return stream_format((*source)->spec);
  }
  auto sink = (*connection)->sink(device.id);
  if (!sink) return std::unexpected(sink.error());
  if (!*sink) return std::unexpected(gone_text(device));
  return stream_format((*sink)->spec);
}

std::expected<std::unique_ptr<InputStream>, std::string> PulseBackend::build_input_stream(
    const Device& device, bool loopback, const StreamFormat& format, DataCallback on_data,
    ErrorCallback on_error) {
  // A loopback needs a render device and a microphone needs a capture device. Checking this and
  // the callback type first avoids asking the server anything for calls that can only fail.
  if (device.direction != (loopback ? Direction::render : Direction::capture))
    return std::unexpected(direction_mismatch_text(device, loopback));
  if (!callback_takes(on_data, format.sample_format))
    return std::unexpected("the sound comes as " + std::string(short_name(format.sample_format)) +
                           ", which this stream can't take");
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());

  std::string source;
  pa_channel_map map{};
  if (loopback) {
    auto sink = (*connection)->sink(device.id);
    if (!sink) return std::unexpected(sink.error());
    // A sink without a monitor source name cannot be recorded, so it is treated as gone.
    if (!*sink || (*sink)->monitor_source.empty()) return std::unexpected(gone_text(device));
    source = (*sink)->monitor_source;
    map = (*sink)->map;
  } else {
    auto found = (*connection)->source(device.id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(gone_text(device));
    source = (*found)->name;
    map = (*found)->map;
  }

  pa_sample_spec spec{.format = to_pulse(format.sample_format),
                      .rate = format.sample_rate,
                      .channels = static_cast<std::uint8_t>(format.channels)};
  // pa_sample_spec_valid checks the rate and channel count against the library's limits. After it,
  // a map whose channel count differs from the request is replaced by the library's default layout
  // for that count. For example, a stereo device opened with 1 channel gets a mono map.
  if (!pa_sample_spec_valid(&spec))
    return std::unexpected("the sound server can't open a stream of " +
                           std::to_string(format.sample_rate) + " Hz and " +
                           std::to_string(format.channels) + " channels");
  // The device's own channel layout, so that the server leaves the channels as they are.
  if (map.channels != spec.channels)
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  // The stream is built before connect so that its address can serve as the callbacks' data. If
  // connect fails, returning drops the unique_ptr, and the destructor releases whatever the server
  // had set up.
  auto stream = std::make_unique<PulseStream>(*connection, std::move(on_data), std::move(on_error));
  if (auto connected = stream->connect(source, spec, map); !connected)
    return std::unexpected(connected.error());
  return stream;
}

}  // namespace mirl::audio::pulse
