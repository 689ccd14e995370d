#pragma once
// Call audio capture: the recorder thread takes the microphone and what the speakers play,
// brings each to mono 16 kHz as it arrives, and every 5 s sends the mix as 16-bit PCM.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/locked.hpp"
#include "audio/audio_backend.hpp"
#include "runtime/channel.hpp"

namespace mirl {

// Signed 16-bit little-endian PCM, mono, 16,000 samples a second, no header.
using AudioPart = std::vector<std::uint8_t>;

// ready and empty text: both sources capture; ready with a text: that warning; not ready:
// neither captures, the text says why.
struct RecorderStart {
  bool ready = false;
  std::string text;
};

constexpr double OUTPUT_RATE = 16000.0;
constexpr auto CAPTURE_CYCLE = std::chrono::seconds(5);
constexpr auto STOP_POLL = std::chrono::milliseconds(100);
// What the speakers may run ahead of the microphone, in samples (1 s).
constexpr std::size_t SECONDARY_BACKLOG = 16000;

// Mono 16 kHz float samples of one source; its data callback appends, the recorder drains.
using SampleQueue = Locked<std::deque<float>>;

// The data callback's state for one source.
struct CaptureState {
  std::shared_ptr<SampleQueue> queue = std::make_shared<SampleQueue>();
  unsigned channels = 1;
  double ratio = 3.0;     // stream rate / 16000
  double position = 0.0;  // frames since the last output sample, less the ratios used
  float sum = 0.0f;       // mono values gathered for the next output sample
  std::uint32_t frames = 0;
};

// Mono mean per frame and box-filter decimation to 16 kHz, appended to the state's queue.
void accumulate_samples(CaptureState& state, std::span<const float> samples);
void on_input_samples_f32(CaptureState& state, std::span<const float> samples);
void on_input_samples_i32(CaptureState& state, std::span<const std::int32_t> samples);
void on_input_samples_i16(CaptureState& state, std::span<const std::int16_t> samples);
void on_input_samples_u16(CaptureState& state, std::span<const std::uint16_t> samples);

// Stream errors while capturing are only logged; the stream goes on.
void on_audio_error(const std::string& error);

// A running stream and the queue it fills; capture stops when it is dropped.
struct CaptureStream {
  std::unique_ptr<audio::InputStream> stream;
  std::shared_ptr<SampleQueue> queue;
};

std::expected<CaptureStream, std::string> build_capture_stream(audio::AudioBackend& backend,
                                                               const audio::Device& device,
                                                               bool loopback);

// One sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767 in single precision,
// truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float sample);

// Where the recorder reads the time and how it sleeps; tests pass a clock they drive.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};
CaptureClock system_capture_clock();

// The recorder thread's body. Sends `start` once, then a part every 5 s until `stop` is set,
// one last part after that, and ends; the part channel closes when it returns.
void capture_call_audio(audio::AudioBackend& backend, std::promise<RecorderStart> start,
                        std::shared_ptr<std::atomic<bool>> stop, runtime::Sender<AudioPart> parts);
void capture_call_audio(audio::AudioBackend& backend, std::promise<RecorderStart> start,
                        std::shared_ptr<std::atomic<bool>> stop, runtime::Sender<AudioPart> parts,
                        const CaptureClock& clock);

}  // namespace mirl
