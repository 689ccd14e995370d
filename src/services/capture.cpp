#include "services/capture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "platform/system.hpp"

namespace mirl {
namespace {

// Output samples gathered on the stack between appends to the queue.
constexpr std::size_t APPEND_BATCH = 512;

void append(SampleQueue& queue, std::span<const float> samples) {
  queue.with(
      [samples](std::deque<float>& q) { q.insert(q.end(), samples.begin(), samples.end()); });
}

// Mono mean and decimation over the block's whole frames. The running state lives in locals
// for the block (the queue's floats could otherwise alias it), and the outputs reach the queue
// in one append. `Channels` is the channel count when fixed at compile time, else 0.
template <unsigned Channels, class Sample, class Convert>
void accumulate_frames(CaptureState& state, std::span<const Sample> samples, Convert convert) {
  const unsigned channels = Channels ? Channels : state.channels;
  const float divisor = static_cast<float>(channels);
  const double ratio = state.ratio;
  double position = state.position;
  float sum = state.sum;
  std::uint32_t frames = state.frames;
  std::array<float, APPEND_BATCH> out;
  std::size_t count = 0;

  const Sample* at = samples.data();
  // A frame cut off at the block's end is dropped: the next block starts a frame of its own.
  const Sample* const end = at + samples.size() / channels * channels;
  for (; at != end; at += channels) {
    float frame = convert(at[0]);
    for (unsigned channel = 1; channel < channels; ++channel) frame += convert(at[channel]);
    sum += frame / divisor;
    frames += 1;
    position += 1.0;
    if (position >= ratio) {
      position -= ratio;
      out[count++] = sum / static_cast<float>(frames);
      sum = 0.0f;
      frames = 0;
      if (count == out.size()) {
        append(*state.queue, out);
        count = 0;
      }
    }
  }
  if (count > 0) append(*state.queue, std::span(out).first(count));
  state.position = position;
  state.sum = sum;
  state.frames = frames;
}

// The shared body of every data callback; `convert` turns one device sample into a float.
template <class Sample, class Convert>
void accumulate(CaptureState& state, std::span<const Sample> samples, Convert convert) {
  switch (state.channels) {
    case 0:
      return;  // no frame is ever whole
    case 1:
      return accumulate_frames<1>(state, samples, convert);
    case 2:
      return accumulate_frames<2>(state, samples, convert);
    default:
      return accumulate_frames<0>(state, samples, convert);
  }
}

// A block's callback for the device's sample format, bound to its state.
template <class Sample>
audio::DataCallback bind_callback(std::shared_ptr<CaptureState> state,
                                  void (*callback)(CaptureState&, std::span<const Sample>)) {
  return std::function<void(std::span<const Sample>)>(
      [state = std::move(state), callback](std::span<const Sample> samples) {
        callback(*state, samples);
      });
}

// The sample formats the data callbacks read as they come.
bool reads(audio::SampleFormat format) {
  using enum audio::SampleFormat;
  return format == f32 || format == i32 || format == i16 || format == u16;
}

// `format` is one that `reads` accepts.
audio::DataCallback callback_for(audio::SampleFormat format, std::shared_ptr<CaptureState> state) {
  switch (format) {
    case audio::SampleFormat::i32:
      return bind_callback<std::int32_t>(std::move(state), &on_input_samples_i32);
    case audio::SampleFormat::i16:
      return bind_callback<std::int16_t>(std::move(state), &on_input_samples_i16);
    case audio::SampleFormat::u16:
      return bind_callback<std::uint16_t>(std::move(state), &on_input_samples_u16);
    default:
      return bind_callback<float>(std::move(state), &on_input_samples_f32);
  }
}

// Opens the default device of one side; the failure text when it can't capture.
std::expected<CaptureStream, std::string> open_source(
    audio::AudioBackend& backend,
    const std::expected<std::optional<audio::Device>, std::string>& device, bool loopback,
    const char* missing) {
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::unexpected(std::string(missing));
  return build_capture_stream(backend, **device, loopback);
}

// Adds `samples` into `into` from the front; what `into` is too short for is appended.
void add_from_front(std::deque<float>& into, const std::deque<float>& samples) {
  std::size_t shared = std::min(into.size(), samples.size());
  for (std::size_t i = 0; i < shared; ++i) into[i] += samples[i];
  into.insert(into.end(), samples.begin() + static_cast<std::ptrdiff_t>(shared), samples.end());
}

AudioPart to_part(const std::deque<float>& samples) {
  AudioPart part;
  part.reserve(samples.size() * 2);
  for (float sample : samples) {
    auto value = static_cast<std::uint16_t>(to_pcm16(sample));
    part.push_back(static_cast<std::uint8_t>(value & 0xff));
    part.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  return part;
}

void record(std::promise<RecorderStart>& start, std::atomic<bool>& stop,
            const runtime::Sender<AudioPart>& parts, audio::AudioBackend& backend,
            const CaptureClock& clock) {
  auto microphone =
      open_source(backend, backend.default_input_device(), false, "there's no microphone");
  auto speakers =
      open_source(backend, backend.default_output_device(), true, "there's no speaker to record");
  if (!microphone && !speakers) {
    start.set_value({.ready = false,
                     .text = "Mirl can't hear this computer: " + speakers.error() + ", and " +
                             microphone.error() + "."});
    return;
  }
  if (!speakers) {
    start.set_value({.ready = true,
                     .text = "Mirl can't record the others in the call (" + speakers.error() +
                             "), so only your side is in the notes."});
  } else if (!microphone) {
    start.set_value({.ready = true,
                     .text = "Mirl can't use the microphone (" + microphone.error() +
                             "), so only the others in the call are in the notes."});
  } else {
    start.set_value({.ready = true});
  }

  CaptureStream* mic = microphone ? &*microphone : nullptr;
  CaptureStream* spk = speakers ? &*speakers : nullptr;

  const auto t0 = clock.now();
  auto deadline = t0 + CAPTURE_CYCLE;
  std::uint64_t produced = 0;
  for (;;) {
    bool last = stop.load();
    while (!last && clock.now() < deadline) {
      clock.sleep(STOP_POLL);
      last = stop.load();
    }

    // Asked before draining: an ended stream delivers nothing after, so its queue is complete.
    // A microphone that ended mid-call leaves the speakers to carry the recording, as a
    // missing one does from the start.
    const bool microphone_runs = mic && !mic->stream->ended();
    std::deque<float> drained;
    if (mic && (microphone_runs || !spk)) {
      drained = mic->queue->take();
      if (spk) {
        spk->queue->with([&drained](std::deque<float>& queue) {
          for (std::size_t i = 0; i < drained.size() && !queue.empty(); ++i) {
            drained[i] += queue.front();
            queue.pop_front();
          }
          if (queue.size() > SECONDARY_BACKLOG)
            queue.erase(queue.begin(), queue.end() - SECONDARY_BACKLOG);
        });
      }
    } else {
      drained = spk->queue->take();
      if (mic) add_from_front(drained, mic->queue->take());  // what it gave before it ended
      // The speakers may be silent and deliver nothing: keep the parts 1 s behind time.
      double elapsed = std::chrono::duration<double>(clock.now() - t0).count();
      auto target = std::max<std::int64_t>(
          static_cast<std::int64_t>(elapsed * OUTPUT_RATE) - static_cast<std::int64_t>(OUTPUT_RATE),
          0);
      auto have = static_cast<std::int64_t>(produced + drained.size());
      if (have < target) drained.resize(drained.size() + static_cast<std::size_t>(target - have));
    }
    if (!drained.empty() && !parts.send(to_part(drained))) return;
    produced += drained.size();
    if (last) return;
    deadline += CAPTURE_CYCLE;
  }
}

}  // namespace

void accumulate_samples(CaptureState& state, std::span<const float> samples) {
  accumulate(state, samples, [](float x) { return x; });
}

void on_input_samples_f32(CaptureState& state, std::span<const float> samples) {
  accumulate_samples(state, samples);
}

void on_input_samples_i32(CaptureState& state, std::span<const std::int32_t> samples) {
  accumulate(state, samples, [](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; });
}

void on_input_samples_i16(CaptureState& state, std::span<const std::int16_t> samples) {
  accumulate(state, samples, [](std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; });
}

void on_input_samples_u16(CaptureState& state, std::span<const std::uint16_t> samples) {
  accumulate(state, samples, [](std::uint16_t x) {
    return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * 0x1p-15f;
  });
}

void on_audio_error(const std::string& error) { platform::log_line("call audio", error); }

std::expected<CaptureStream, std::string> build_capture_stream(audio::AudioBackend& backend,
                                                               const audio::Device& device,
                                                               bool loopback) {
  auto wanted = loopback ? audio::Direction::render : audio::Direction::capture;
  if (device.direction != wanted)
    return std::unexpected(audio::direction_mismatch_text(device, loopback));
  auto format = backend.default_format(device);
  if (!format) return std::unexpected(format.error());

  // A slower device (a headset's hands-free profile runs at 8 kHz) is asked for 16 kHz and
  // resampled by the sound system: each output sample must stay one 16,000th of a second.
  audio::StreamFormat opened = *format;
  opened.sample_rate = std::max(opened.sample_rate, static_cast<std::uint32_t>(OUTPUT_RATE));
  // Likewise a format the callbacks don't read (24-bit, 8-bit, A-law, μ-law: many USB sound
  // cards give 24 bits) is asked for as 32-bit float, which the sound system converts to.
  if (!reads(opened.sample_format)) opened.sample_format = audio::SampleFormat::f32;

  auto state = std::make_shared<CaptureState>();
  state->channels = std::max(opened.channels, 1u);
  state->ratio = static_cast<double>(opened.sample_rate) / OUTPUT_RATE;
  auto queue = state->queue;
  auto callback = callback_for(opened.sample_format, std::move(state));

  auto stream =
      backend.build_input_stream(device, loopback, opened, std::move(callback), on_audio_error);
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
  return CaptureStream{.stream = std::move(*stream), .queue = std::move(queue)};
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(scaled);  // toward zero
}

CaptureClock system_capture_clock() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

void capture_call_audio(audio::AudioBackend& backend, std::promise<RecorderStart> start,
                        std::shared_ptr<std::atomic<bool>> stop, runtime::Sender<AudioPart> parts) {
  capture_call_audio(backend, std::move(start), std::move(stop), std::move(parts),
                     system_capture_clock());
}

void capture_call_audio(audio::AudioBackend& backend, std::promise<RecorderStart> start,
                        std::shared_ptr<std::atomic<bool>> stop, runtime::Sender<AudioPart> parts,
                        const CaptureClock& clock) {
  // A plain thread must not let an exception end the process; an unsent start reads as
  // "the recorder didn't start" to whoever waits for it.
  try {
    record(start, *stop, parts, backend, clock);
  } catch (const std::exception& e) {
    on_audio_error(e.what());
  } catch (...) {
    on_audio_error("unknown failure");
  }
}

}  // namespace mirl
