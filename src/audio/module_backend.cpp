/*
 * Forwards each AudioBackend call to a backend made by the sound module's entry function, which is
 * loaded on the first call of any method. The made backend is published through an atomic pointer,
 * so two first calls at once race with compare-and-swap and the loser deletes its own copy. The
 * kept backend is owned here and deleted in the destructor. A failed load is returned as that
 * call's error and nothing is stored, so the next call tries to load again.
 */
#include "audio/module_backend.hpp"

#include "platform/module.hpp"

namespace mirl::audio {

ModuleAudioBackend::ModuleAudioBackend(std::string application_name, std::filesystem::path folder)
    : application_name_(std::move(application_name)), folder_(std::move(folder)) {}

ModuleAudioBackend::~ModuleAudioBackend() { delete backend_.load(); }

std::expected<AudioBackend*, std::string> ModuleAudioBackend::loaded() {
  // Acquire pairs with the release half of the compare-exchange, so a backend seen here is fully
  // made.
  if (auto* backend = backend_.load(std::memory_order_acquire)) return backend;
  auto entry = platform::module_entry(AUDIO_MODULE, AUDIO_MODULE_ENTRY, folder_);
  if (!entry) return std::unexpected(entry.error());
  using Make = AudioBackend* (*)(const char*);
  auto* made = reinterpret_cast<Make>(*entry)(application_name_.c_str());
  if (made == nullptr) return std::unexpected(std::string("the sound module made no backend"));
  // Two first calls at once both make one; the later keeps the first's.
  AudioBackend* first = nullptr;
  // On failure the exchange writes the stored pointer into first, which is then returned.
  if (!backend_.compare_exchange_strong(first, made, std::memory_order_acq_rel)) {
    delete made;
    return first;
  }
  return made;
}

std::expected<std::optional<Device>, std::string> ModuleAudioBackend::default_input_device() {
  auto backend = loaded();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->default_input_device();
}

std::expected<std::optional<Device>, std::string> ModuleAudioBackend::default_output_device() {
  auto backend = loaded();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->default_output_device();
}

std::expected<StreamFormat, std::string> ModuleAudioBackend::default_format(const Device& device) {
  auto backend = loaded();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->default_format(device);
}

std::expected<std::unique_ptr<InputStream>, std::string> ModuleAudioBackend::build_input_stream(
    const Device& device, bool loopback, const StreamFormat& format, DataCallback on_data,
    ErrorCallback on_error) {
  auto backend = loaded();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->build_input_stream(device, loopback, format, std::move(on_data),
                                        std::move(on_error));
}

}  // namespace mirl::audio
