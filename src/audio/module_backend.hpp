#pragma once
// The AudioBackend of the program: the sound adapter lives in a module of its own, loaded on
// the first call (the first recording), so that neither it nor the sound system's libraries
// are loaded before anyone records.

#include <atomic>
#include <filesystem>
#include <string>

#include "audio/audio_backend.hpp"

namespace mirl::audio {

// The module and its entry: `AudioBackend* ENTRY(const char* application_name)`, the caller
// owning the backend.
inline constexpr std::string_view AUDIO_MODULE = "mirl_audio_pulse.so";
inline constexpr const char* AUDIO_MODULE_ENTRY = "mirl_make_audio_backend";

class ModuleAudioBackend final : public AudioBackend {
 public:
  // folder: where the module lies; empty for the program's own folder.
  explicit ModuleAudioBackend(std::string application_name, std::filesystem::path folder = {});
  ~ModuleAudioBackend() override;
  ModuleAudioBackend(const ModuleAudioBackend&) = delete;
  ModuleAudioBackend& operator=(const ModuleAudioBackend&) = delete;

  std::expected<std::optional<Device>, std::string> default_input_device() override;
  std::expected<std::optional<Device>, std::string> default_output_device() override;
  std::expected<StreamFormat, std::string> default_format(const Device& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const Device& device, bool loopback, const StreamFormat& format, DataCallback on_data,
      ErrorCallback on_error) override;

 private:
  std::expected<AudioBackend*, std::string> loaded();

  const std::string application_name_;
  const std::filesystem::path folder_;
  std::atomic<AudioBackend*> backend_{nullptr};
};

}  // namespace mirl::audio
