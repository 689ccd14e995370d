#pragma once
// The AudioBackend port: the default capture and render devices, their own format, and input
// streams that hand blocks of interleaved samples to a typed callback on the backend's thread.
// PulseBackend (audio/pulse) implements it for the program, FakeAudioBackend (tests/support)
// for the tests. Conversion and mixing are the core's business, not the backend's.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirl::audio {

enum class Direction { capture, render };

// Sample formats a device may report; the core reads f32, i32, i16 and u16 (native endian)
// and asks for f32 from a device that gives another.
enum class SampleFormat { u8, i16, u16, i24, i24_in_32, i32, f32, f64, alaw, ulaw, other };

// The short name of a format, as the texts show it ("i24", "f64", ...).
constexpr std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::u8:
      return "u8";
    case SampleFormat::i16:
      return "i16";
    case SampleFormat::u16:
      return "u16";
    case SampleFormat::i24:
      return "i24";
    case SampleFormat::i24_in_32:
      return "i24in32";
    case SampleFormat::i32:
      return "i32";
    case SampleFormat::f32:
      return "f32";
    case SampleFormat::f64:
      return "f64";
    case SampleFormat::alaw:
      return "alaw";
    case SampleFormat::ulaw:
      return "ulaw";
    case SampleFormat::other:
      break;
  }
  return "an unknown format";
}

struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  SampleFormat sample_format = SampleFormat::f32;
  bool operator==(const StreamFormat&) const = default;
};

// A device as the backend names it; only the backend that gave it can open it.
struct Device {
  std::string id;    // the backend's own name for it
  std::string name;  // for people
  Direction direction = Direction::capture;
  bool operator==(const Device&) const = default;
};

// One callback per sample format; a block holds whole frames of interleaved samples as the
// device gives them (a backend may still end a block mid-frame).
using DataCallback = std::variant<std::function<void(std::span<const float>)>,
                                  std::function<void(std::span<const std::int32_t>)>,
                                  std::function<void(std::span<const std::int16_t>)>,
                                  std::function<void(std::span<const std::uint16_t>)>>;

// A stream failure while capturing, with the backend's text.
using ErrorCallback = std::function<void(const std::string&)>;

// A built input stream. Dropping it stops capture: no callback runs after the destructor
// has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  // True once the stream has stopped for good (its device or the sound system went away);
  // no data callback runs after that. Any thread may ask.
  virtual bool ended() const = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // None when the system has no such device; an error when the sound system can't be asked.
  virtual std::expected<std::optional<Device>, std::string> default_input_device() = 0;
  virtual std::expected<std::optional<Device>, std::string> default_output_device() = 0;

  // The device's own format.
  virtual std::expected<StreamFormat, std::string> default_format(const Device& device) = 0;

  // An input stream on the device: on a capture device what it hears, with `loopback` on a
  // render device what it plays. The callback's type must match the format's sample format;
  // a sample rate or sample format other than the device's own is converted to. Callbacks run
  // on the backend's thread, one at a time per stream.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, bool loopback, const StreamFormat& format, DataCallback on_data,
      ErrorCallback on_error) = 0;
};

// The text for a device opened the wrong way round (a microphone for loopback and so on).
inline std::string direction_mismatch_text(const Device& device, bool loopback) {
  return loopback ? "the device \"" + device.name + "\" doesn't play sound"
                  : "the device \"" + device.name + "\" doesn't capture sound";
}

}  // namespace mirl::audio
