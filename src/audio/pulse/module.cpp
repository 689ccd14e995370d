// The entry of the sound module (audio/module_backend.hpp): the program loads it on the first
// recording.

#include "audio/pulse/pulse_backend.hpp"

extern "C" [[gnu::visibility("default")]] mirl::audio::AudioBackend* mirl_make_audio_backend(
    const char* application_name) {
  try {
    return new mirl::audio::pulse::PulseBackend(application_name ? application_name : "");
  } catch (...) {
    return nullptr;
  }
}
