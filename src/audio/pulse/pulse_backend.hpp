#pragma once
// The AudioBackend on a PulseAudio server (PipeWire's pulse server too): the microphone is the
// server's default source, the speakers are its default sink, captured through its monitor.

#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_backend.hpp"

namespace mirl::audio::pulse {

class Connection;

class PulseBackend : public AudioBackend {
 public:
  explicit PulseBackend(std::string application_name);
  ~PulseBackend() override;

  std::expected<std::optional<Device>, std::string> default_input_device() override;
  std::expected<std::optional<Device>, std::string> default_output_device() override;
  std::expected<StreamFormat, std::string> default_format(const Device& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, bool loopback, const StreamFormat& format, DataCallback on_data,
      ErrorCallback on_error) override;

 private:
  // The live connection, made anew when there is none or the server went away.
  std::expected<std::shared_ptr<Connection>, std::string> connection();

  std::string application_name_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace mirl::audio::pulse
