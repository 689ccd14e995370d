/*
 * Checks call-audio capture in three layers. The first is the per-block callbacks that turn any
 * sample type into mono float at 16 kHz. The second is the opening of a capture stream on a fake
 * backend. The third is the recorder loop that mixes microphone and speakers into 16-bit PCM
 * parts. Callbacks are fed directly through a CaptureState, whose queue is emptied with take. The
 * recorder runs on its own thread with a FakeClock whose sleeps advance time by STEP and run a
 * per-tick script, so a test can deliver audio, end a stream or set the stop flag at chosen ticks;
 * parts are read from the channel only after that thread has ended.
 */
#include "services/capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "fake_audio.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioBackend;
using testing::FakeDevice;

// take empties the queue, so each drain returns only the samples queued since the last one.
std::vector<float> drain(SampleQueue& queue) {
  auto taken = queue.take();
  return {taken.begin(), taken.end()};
}

FakeDevice microphone(audio::StreamFormat format) {
  return {.device = {.id = "mic", .name = "Microphone", .direction = audio::Direction::capture},
          .format = format};
}

FakeDevice speakers(audio::StreamFormat format) {
  return {.device = {.id = "spk", .name = "Speakers", .direction = audio::Direction::render},
          .format = format};
}

// MONO_16K passes through at ratio 1; STEREO_48K averages two channels per frame and three frames
// per output sample.
constexpr audio::StreamFormat MONO_16K{16000, 1, audio::SampleFormat::f32};
constexpr audio::StreamFormat STEREO_48K{48000, 2, audio::SampleFormat::f32};

// ---- Mono and decimation ----

TEST(CaptureDecimation, Stereo48kConstantHalfGives16000SamplesOfHalfPerSecond) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(STEREO_48K));
  auto device = **backend.default_input_device();
  auto capture = build_capture_stream(backend, device, false);
  ASSERT_TRUE(capture) << capture.error();

  std::vector<float> block(2 * 441, 0.5f);  // blocks that don't divide into whole outputs
  // 48000 ÷ 441 = 108 whole blocks carry 47,628 frames, and the rest carries the remaining 372.
  // Exactly one second of 48,000 frames goes in, so 48000 ÷ 3 = 16,000 samples of 0.5 should come
  // out.
  for (int i = 0; i < 48000 / 441; ++i) ASSERT_TRUE(backend.deliver("mic", block));
  std::vector<float> rest(2 * (48000 % 441), 0.5f);
  ASSERT_TRUE(backend.deliver("mic", rest));

  auto samples = drain(*capture->queue);
  ASSERT_EQ(samples.size(), 16000u);
  for (float s : samples) ASSERT_EQ(s, 0.5f);
}

// 44100 ÷ 16000 = 2.75625 frames per output, so most outputs average three frames and some average
// two, with the fractional position carried across blocks. The loop below recovers each run from
// its mean and checks that the runs tile the frames in order.
TEST(CaptureDecimation, Rate44100AveragesThreeFramesAndSometimesTwo) {
  CaptureState state{.channels = 1, .ratio = 44100 / 16000.0};
  // Frame k holds k, so a mean of the frames a..b is (a + b) / 2, exact in float here.
  std::vector<float> frames(44100);
  std::iota(frames.begin(), frames.end(), 0.0f);
  for (std::size_t at = 0; at < frames.size(); at += 441)
    on_input_samples_f32(state, std::span(frames).subspan(at, 441));

  auto samples = drain(*state.queue);
  EXPECT_GE(samples.size(), 15999u);
  EXPECT_LE(samples.size(), 16001u);
  int next_frame = 0, twos = 0, threes = 0;
  for (float mean : samples) {
    // This solves (next_frame + last) ÷ 2 = mean for last.
    int last = static_cast<int>(2 * mean) - next_frame;  // the run is next_frame..last
    int length = last - next_frame + 1;
    ASSERT_EQ((next_frame + last) / 2.0f, mean);
    ASSERT_TRUE(length == 2 || length == 3) << "run of " << length << " at " << next_frame;
    (length == 2 ? twos : threes) += 1;
    next_frame = last + 1;
  }
  EXPECT_GT(twos, 0);
  EXPECT_GT(threes, twos);
  EXPECT_LT(44100 - next_frame, 3);  // only a partial run is left over
}

TEST(CaptureDecimation, MonoIsTheMeanOfEachFrameAndACutFrameIsDropped) {
  CaptureState state{.channels = 2, .ratio = 1.0};
  std::vector<float> first{1.0f, 0.0f, -0.5f, -0.25f, 0.9f};  // ends mid-frame
  std::vector<float> second{0.5f, 0.75f};
  on_input_samples_f32(state, first);
  on_input_samples_f32(state, second);
  EXPECT_EQ(drain(*state.queue), (std::vector<float>{0.5f, -0.375f, 0.625f}));
}

TEST(CaptureDecimation, AnOutputSampleMayGatherFramesOfTwoBlocks) {
  CaptureState state{.channels = 3, .ratio = 2.0};
  // Frames of mean 0.5 | 0, 0.5, 0.5; each block ends with a cut frame (0.9 0.9, then 0.1).
  std::vector<float> first{0.75f, 0.75f, 0.0f, 0.9f, 0.9f};
  std::vector<float> second{-0.75f, 0.0f, 0.75f, 0.75f, 0.0f, 0.75f, 1.5f, 0.0f, 0.0f, 0.1f};
  on_input_samples_f32(state, first);
  EXPECT_TRUE(drain(*state.queue).empty());
  on_input_samples_f32(state, second);
  EXPECT_EQ(drain(*state.queue), (std::vector<float>{0.25f, 0.5f}));
}

// One row per sample type; feed calls that type's callback on the state.
struct FormatCase {
  const char* name;
  std::function<void(CaptureState&)> feed;
  std::vector<float> expected;
};

// Integers are scaled by 2^31 or 32768, so the most negative value maps to −1 and the top value
// falls just short of 1. Unsigned 16-bit values are centred on 32768 first. Float passes through
// unclamped, as −1.5 shows; to_pcm16 does the clamping later.
TEST(CaptureDecimation, EachSampleFormatConvertsToTheUnitRange) {
  const FormatCase cases[] = {
      {"f32",
       [](CaptureState& s) {
         on_input_samples_f32(s, std::vector<float>{0.25f, -1.5f});
       },
       {0.25f, -1.5f}},
      {"i32",
       [](CaptureState& s) {
         on_input_samples_i32(
             s, std::vector<std::int32_t>{std::numeric_limits<int32_t>::min(), 1 << 30, 0});
       },
       {-1.0f, 0.5f, 0.0f}},
      {"i16",
       [](CaptureState& s) {
         on_input_samples_i16(s, std::vector<std::int16_t>{-32768, 16384, 0, 32767});
       },
       {-1.0f, 0.5f, 0.0f, 32767 / 32768.0f}},
      {"u16",
       [](CaptureState& s) {
         on_input_samples_u16(s, std::vector<std::uint16_t>{32768, 0, 49152, 65535});
       },
       {0.0f, -1.0f, 0.5f, 32767 / 32768.0f}},
  };
  for (const auto& c : cases) {
    CaptureState state{.channels = 1, .ratio = 1.0};
    c.feed(state);
    EXPECT_EQ(drain(*state.queue), c.expected) << c.name;
  }
}

TEST(CapturePcm, SixteenBitConversionClampsScalesAndTruncates) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767},
      {1.0f, 32767},
      {-1.0f, -32767},
      {-2.0f, -32767},
      {-0.99999f, -32766},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (auto [sample, pcm] : cases) EXPECT_EQ(to_pcm16(sample), pcm) << sample;
}

// ---- Opening a source ----

TEST(CaptureStream, OpensAtTheDevicesOwnFormatWithTheCallbackOfItsSampleType) {
  FakeAudioBackend backend;
  backend.set_default_output(speakers({44100, 6, audio::SampleFormat::i16}));
  auto capture = build_capture_stream(backend, **backend.default_output_device(), true);
  ASSERT_TRUE(capture) << capture.error();
  auto streams = backend.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].loopback);
  EXPECT_TRUE(streams[0].started);
  EXPECT_EQ(streams[0].format, (audio::StreamFormat{44100, 6, audio::SampleFormat::i16}));
  EXPECT_FALSE(backend.deliver("spk", std::vector<float>(6)));  // typed: i16 only
  EXPECT_TRUE(backend.deliver("spk", std::vector<std::int16_t>(6 * 4410, 16384)));
  auto samples = drain(*capture->queue);
  EXPECT_NEAR(samples.size(), 1600, 1);
  EXPECT_EQ(samples.front(), 0.5f);

  // Replacing the expected value drops the stream it held, after which the backend refuses
  // deliveries to that stream.
  capture = std::unexpected("dropped");
  EXPECT_TRUE(backend.streams()[0].dropped);
  EXPECT_FALSE(backend.deliver("spk", std::vector<std::int16_t>(6)));
}

// A device below 16 kHz is opened at 16 kHz, so one second of input still yields about 16,000
// samples instead of being stretched. Devices at or above 16 kHz keep their own rate.
TEST(CaptureStream, DeviceSlowerThan16kIsOpenedAt16kSoASecondStaysASecond) {
  // {device's rate, rate the stream is opened at}
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {8000, 16000}, {11025, 16000}, {16000, 16000}, {44100, 44100}, {48000, 48000}};
  for (auto [device_rate, opened_rate] : cases) {
    FakeAudioBackend backend;
    backend.set_default_input(microphone({device_rate, 1, audio::SampleFormat::f32}));
    auto capture = build_capture_stream(backend, **backend.default_input_device(), false);
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_EQ(backend.streams().at(0).format,
              (audio::StreamFormat{opened_rate, 1, audio::SampleFormat::f32}))
        << device_rate;
    // One second as the stream delivers it.
    ASSERT_TRUE(backend.deliver("mic", std::vector<float>(opened_rate, 0.25f)));
    auto samples = drain(*capture->queue);
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 1) << device_rate;
    EXPECT_EQ(samples.front(), 0.25f) << device_rate;
  }
}

// The sound system converts: a device whose samples the callbacks don't read is asked for
// 32-bit float, at its own rate and channels, and what comes is captured as from any other.
TEST(CaptureStream, DeviceInAnotherSampleFormatIsOpenedAsFloat) {
  using enum audio::SampleFormat;
  // None of these formats has a callback, so each stream is asked for f32 at 48 kHz stereo. 9600
  // floats are 4800 frames, and 4800 ÷ 3 = 1600 samples.
  for (auto format : {i24, i24_in_32, u8, alaw, ulaw, f64, other}) {
    const auto name = std::string(audio::short_name(format));
    FakeAudioBackend backend;
    backend.set_default_input(microphone({48000, 2, format}));
    auto capture = build_capture_stream(backend, **backend.default_input_device(), false);
    ASSERT_TRUE(capture) << name << ": " << capture.error();
    ASSERT_EQ(backend.streams().at(0).format, (audio::StreamFormat{48000, 2, f32})) << name;
    EXPECT_TRUE(backend.streams().at(0).started) << name;
    ASSERT_TRUE(backend.deliver("mic", std::vector<float>(2 * 4800, -0.25f))) << name;
    auto samples = drain(*capture->queue);
    EXPECT_EQ(samples.size(), 1600u) << name;
    EXPECT_EQ(samples.front(), -0.25f) << name;
  }
  // A slow device in such a format gets both: 16 kHz and float.
  FakeAudioBackend backend;
  backend.set_default_output(speakers({8000, 1, alaw}));
  ASSERT_TRUE(build_capture_stream(backend, **backend.default_output_device(), true));
  EXPECT_EQ(backend.streams().at(0).format, (audio::StreamFormat{16000, 1, f32}));
}

// A zero channel count is treated as one, so each sample is a frame and at 16 kHz passes through
// unchanged.
TEST(CaptureStream, DeviceReportingNoChannelsCountsAsMono) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone({16000, 0, audio::SampleFormat::f32}));
  auto capture = build_capture_stream(backend, **backend.default_input_device(), false);
  ASSERT_TRUE(capture) << capture.error();
  ASSERT_TRUE(backend.deliver("mic", std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(drain(*capture->queue), (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

// The direction check comes first and names the device. Errors from the format query, the build
// and the start are passed through as their own text, and any stream built along the way is
// dropped.
TEST(CaptureStream, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    FakeDevice device;
    bool loopback;
    std::string text;
  };
  // Copies the device, applies the edit and returns the copy, so each case starts from a fresh
  // microphone.
  auto with = [](FakeDevice d, auto edit) {
    edit(d);
    return d;
  };
  const Case cases[] = {
      {"microphone for loopback", microphone(MONO_16K), true,
       "the device \"Microphone\" doesn't play sound"},
      {"speakers as microphone", speakers(MONO_16K), false,
       "the device \"Speakers\" doesn't capture sound"},
      {"no format",
       with(microphone(MONO_16K), [](FakeDevice& d) { d.format = std::unexpected("busy"); }), false,
       "busy"},
      {"build fails",
       with(microphone(MONO_16K), [](FakeDevice& d) { d.build_error = "no access"; }), false,
       "no access"},
      {"start fails",
       with(microphone(MONO_16K), [](FakeDevice& d) { d.start_error = "suspended"; }), false,
       "suspended"},
  };
  for (const auto& c : cases) {
    FakeAudioBackend backend;
    backend.set_default_input(c.device);
    auto capture = build_capture_stream(backend, c.device.device, c.loopback);
    ASSERT_FALSE(capture) << c.name;
    EXPECT_EQ(capture.error(), c.text) << c.name;
    for (const auto& stream : backend.streams()) EXPECT_TRUE(stream.dropped) << c.name;
  }
}

// A stream error is written to stderr with the call-audio prefix and does not end the stream: a
// later delivery is still queued.
TEST(CaptureStream, StreamErrorIsLoggedAndCaptureGoesOn) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(MONO_16K));
  auto capture = build_capture_stream(backend, **backend.default_input_device(), false);
  ASSERT_TRUE(capture) << capture.error();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(backend.fail("mic", "overrun"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mirl] call audio: overrun\n");
  EXPECT_TRUE(backend.deliver("mic", std::vector<float>{0.5f}));
  EXPECT_EQ(drain(*capture->queue).size(), 1u);
}

// ---- The recorder ----

constexpr auto STEP = 100ms + 10us + 7ns;  // what one 100 ms sleep really takes, a bit more

// A clock the recorder's own sleeps move forward; after each sleep the test's script runs
// on the recorder's thread with the number of sleeps so far.
class FakeClock {
 public:
  std::function<void(int tick)> script;
  std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now = start;
  int ticks = 0;
  // This is the recorder's stop flag; the script sets it to end a run, and the guard in sleep sets
  // it after 10,000 sleeps.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  // Lets the script add time beyond a normal sleep, to make a cycle run late.
  void advance(std::chrono::steady_clock::duration d) { now += d; }

  // Each sleep must ask for exactly STOP_POLL and instead advances fake time by STEP, so after N
  // sleeps now is start + N × STEP plus any advance. The script then runs with the new tick count,
  // still on the recorder's thread.
  CaptureClock clock() {
    return {.now = [this] { return now; },
            .sleep =
                [this](std::chrono::steady_clock::duration d) {
                  EXPECT_EQ(d, STOP_POLL);
                  now += d - STOP_POLL + STEP;
                  ++ticks;
                  if (script) script(ticks);
                  if (ticks > 10000) {  // a recorder that never ends must not hang the test
                    ADD_FAILURE() << "the recorder kept going";
                    stop->store(true);
                  }
                }};
  }
};

struct RecorderRun {
  RecorderStart start;
  std::vector<AudioPart> parts;
  bool closed = false;  // the part channel closed once the recorder ended
};

// Receives until the channel closes once the sender is gone; only then is closed set.
boost::asio::awaitable<void> receive_all(runtime::Receiver<AudioPart>& receiver, RecorderRun& run) {
  while (auto part = co_await receiver.receive()) run.parts.push_back(std::move(*part));
  run.closed = true;
}

// The recorder thread is joined before anything is received, so every part it sent waits in the
// channel until receive_all drains it on a local io_context. With keep_receiver false, the
// original receiver is replaced by one from a fresh channel and so destroyed, leaving the
// recorder's channel with no receiver.
RecorderRun run_recorder(FakeAudioBackend& backend, FakeClock& fake, bool keep_receiver = true) {
  auto [sender, receiver] = runtime::make_channel<AudioPart>();
  if (!keep_receiver) receiver = std::move(runtime::make_channel<AudioPart>().second);
  std::promise<RecorderStart> promise;
  auto started = promise.get_future();
  std::thread recorder([&, promise = std::move(promise), sender = std::move(sender)]() mutable {
    capture_call_audio(backend, std::move(promise), fake.stop, std::move(sender), fake.clock());
  });
  recorder.join();
  RecorderRun run;
  run.start = started.get();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, receive_all(receiver, run), boost::asio::detached);
  io.run();
  return run;
}

// Reads the part as little-endian 16-bit samples, low byte first; a trailing odd byte is ignored.
std::vector<std::int16_t> pcm(const AudioPart& part) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < part.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(part[i] | (part[i + 1] << 8)));
  return samples;
}

// Equal samples in a row, as {how many, value}.
std::vector<std::pair<std::size_t, std::int16_t>> runs(const std::vector<std::int16_t>& samples) {
  std::vector<std::pair<std::size_t, std::int16_t>> found;
  for (auto sample : samples) {
    if (found.empty() || found.back().second != sample) found.emplace_back(0, sample);
    ++found.back().first;
  }
  return found;
}

// floor(elapsed × 16000) − 16000, at least 0, in whole nanoseconds.
std::int64_t silence_target(std::chrono::nanoseconds elapsed) {
  // There are 16 samples per millisecond, which is 16 per 10^6 ns. For 50 ticks, 5,000,500,350 ns
  // × 16 ÷ 10^6 = 80,008, and taking off one second of 16,000 leaves 64,008.
  return std::max<std::int64_t>(elapsed.count() * 16 / 1'000'000 - 16000, 0);
}
// Gives the fake time elapsed after a number of sleeps, plus any extra the script added.
std::int64_t silence_target(int ticks, std::chrono::nanoseconds extra = 0ns) {
  return silence_target(std::chrono::nanoseconds(STEP) * ticks + extra);
}

// Stop is set before the run, so the recorder opens its sources, answers the start promise and
// ends without sleeping or sending anything. Start is ready when at least one source captures. The
// text names what's missing, and when both sources fail, both reasons are joined, speakers first.
TEST(Recorder, StartSaysWhichSourcesCapture) {
  struct Case {
    const char* name;
    std::optional<FakeDevice> mic;
    std::optional<FakeDevice> spk;
    std::string unreachable;
    RecorderStart start;
  };
  FakeDevice i24_mic = microphone({48000, 2, audio::SampleFormat::i24});
  FakeDevice refused_mic = microphone(STEREO_48K);
  refused_mic.build_error = "no access";
  FakeDevice failing_spk = speakers(STEREO_48K);
  failing_spk.start_error = "the stream was refused";
  const Case cases[] = {
      {"both", microphone(STEREO_48K), speakers(STEREO_48K), "", {true, ""}},
      {"no microphone",
       std::nullopt,
       speakers(STEREO_48K),
       "",
       {true,
        "Mirl can't use the microphone (there's no microphone), so only the others in the call "
        "are in the notes."}},
      {"microphone in 24 bits", i24_mic, speakers(STEREO_48K), "", {true, ""}},
      {"microphone refused",
       refused_mic,
       speakers(STEREO_48K),
       "",
       {true,
        "Mirl can't use the microphone (no access), so only the others in the call are in the "
        "notes."}},
      {"no speakers",
       microphone(STEREO_48K),
       std::nullopt,
       "",
       {true,
        "Mirl can't record the others in the call (there's no speaker to record), so only your "
        "side is in the notes."}},
      {"neither",
       std::nullopt,
       std::nullopt,
       "",
       {false,
        "Mirl can't hear this computer: there's no speaker to record, and there's no "
        "microphone."}},
      {"neither, speakers failing",
       refused_mic,
       failing_spk,
       "",
       {false, "Mirl can't hear this computer: the stream was refused, and no access."}},
      {"no sound system",
       microphone(STEREO_48K),
       speakers(STEREO_48K),
       "can't reach the sound server",
       {false,
        "Mirl can't hear this computer: can't reach the sound server, and can't reach the "
        "sound server."}},
  };
  for (const auto& c : cases) {
    FakeAudioBackend backend;
    backend.set_default_input(c.mic);
    backend.set_default_output(c.spk);
    if (!c.unreachable.empty()) backend.set_unreachable(c.unreachable);
    FakeClock fake;
    fake.stop->store(true);  // one last cycle at once
    auto run = run_recorder(backend, fake);
    EXPECT_EQ(run.start.ready, c.start.ready) << c.name;
    EXPECT_EQ(run.start.text, c.start.text) << c.name;
    EXPECT_TRUE(run.parts.empty()) << c.name;
    EXPECT_TRUE(run.closed) << c.name;
    EXPECT_EQ(fake.ticks, 0) << c.name;
    for (const auto& stream : backend.streams()) EXPECT_TRUE(stream.dropped) << c.name;
  }
}

// With speakers only and none of their audio arriving, each part is padded with zeros so the total
// sent stays one second behind the elapsed time. Parts go out at the first sleep reaching 5 s,
// then 10 s, then at the stop.
TEST(Recorder, SilenceFillKeepsSpeakersOnlyPartsOneSecondBehind) {
  FakeAudioBackend backend;
  backend.set_default_output(speakers(STEREO_48K));  // no microphone; the speakers stay silent
  FakeClock fake;
  fake.script = [&](int tick) {
    if (tick == 122) fake.stop->store(true);
  };
  auto run = run_recorder(backend, fake);
  ASSERT_TRUE(run.start.ready);

  // Cycles at the first sleeps ending at or after 5 s and 10 s, then at the stop.
  std::vector<std::int64_t> expected{
      silence_target(50),
      silence_target(100) - silence_target(50),
      silence_target(122) - silence_target(100),
  };
  ASSERT_EQ(run.parts.size(), expected.size());
  EXPECT_GT(expected[0], 64000);  // a little after 5 s
  EXPECT_LT(expected[0], 64100);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto samples = pcm(run.parts[i]);
    EXPECT_EQ(static_cast<std::int64_t>(samples.size()), expected[i]) << "part " << i;
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](auto s) { return s == 0; }));
  }
  EXPECT_TRUE(run.closed);
  EXPECT_TRUE(backend.streams().at(0).dropped);
}

// At tick 45 the script adds 2.5 s, so that cycle runs at 4.5 + 2.5 ≈ 7 s. The next cycle is still
// due at 10 s, reached at tick 75 (7.5 + 2.5 s), not 5 s after the late one.
TEST(Recorder, CyclesKeepAFixedScheduleFromTheStartWhateverACycleCosts) {
  FakeAudioBackend backend;
  backend.set_default_output(speakers(STEREO_48K));
  FakeClock fake;
  const auto slow = 2500ms;
  fake.script = [&](int tick) {
    if (tick == 45) fake.advance(slow);  // the first cycle runs 2 s late, at 7 s
    if (tick == 80) fake.stop->store(true);
  };
  auto run = run_recorder(backend, fake);

  // The second cycle is still due at 10 s (not 5 s after the late one), before the stop.
  std::vector<std::int64_t> expected{
      silence_target(45, slow),
      silence_target(75, slow) - silence_target(45, slow),
      silence_target(80, slow) - silence_target(75, slow),
  };
  ASSERT_EQ(run.parts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(static_cast<std::int64_t>(pcm(run.parts[i]).size()), expected[i]) << "part " << i;
}

// The 10,000 delivered samples come first, and zeros fill the rest up to the one-second-behind
// target of 64,008 samples at tick 50; 0.5 becomes 16383.
TEST(Recorder, SilenceFillTopsUpWhatTheSpeakersDelivered) {
  FakeAudioBackend backend;
  backend.set_default_output(speakers(MONO_16K));
  FakeClock fake;
  fake.script = [&](int tick) {
    if (tick == 1) backend.deliver("spk", std::vector<float>(10000, 0.5f));
    if (tick == 50) fake.stop->store(true);
  };
  auto run = run_recorder(backend, fake);
  ASSERT_EQ(run.parts.size(), 1u);
  auto samples = pcm(run.parts[0]);
  ASSERT_EQ(static_cast<std::int64_t>(samples.size()), silence_target(50));
  EXPECT_EQ(samples[0], 16383);
  EXPECT_EQ(samples[9999], 16383);
  EXPECT_EQ(samples[10000], 0);
  EXPECT_EQ(samples.back(), 0);
}

// When the microphone delivers, a part is as long as what the microphone gave, and the speakers
// are added sample by sample. At tick 50 the 8000 microphone samples take the first 8000 speaker
// samples, giving 0.25 + 0.125. The 22,000 speaker samples left are cut to the newest 16,000. At
// tick 100 those add 0.5 to the first 16,000 of the 20,000 microphone samples and nothing to the
// last 4000.
TEST(Recorder, SpeakersAreMixedInAndTheirBacklogIsBoundedToTheNewestSecond) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(MONO_16K));
  backend.set_default_output(speakers(MONO_16K));
  FakeClock fake;
  fake.script = [&](int tick) {
    if (tick == 10) {
      backend.deliver("mic", std::vector<float>(8000, 0.25f));
      backend.deliver("spk", std::vector<float>(14000, 0.125f));
      backend.deliver("spk", std::vector<float>(16000, 0.5f));
    }
    if (tick == 60) backend.deliver("mic", std::vector<float>(20000, 0.25f));
    if (tick == 105) fake.stop->store(true);
  };
  auto run = run_recorder(backend, fake);
  ASSERT_EQ(run.start.text, "");
  // The third, last cycle drained nothing and sent nothing.
  ASSERT_EQ(run.parts.size(), 2u);

  auto first = pcm(run.parts[0]);
  ASSERT_EQ(first.size(), 8000u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(),
                          [](auto s) { return s == to_pcm16(0.25f + 0.125f); }));
  // Of the 22,000 speaker samples left, only the newest 16,000 (0.5) were kept.
  auto second = pcm(run.parts[1]);
  ASSERT_EQ(second.size(), 20000u);
  EXPECT_TRUE(std::all_of(second.begin(), second.begin() + 16000,
                          [](auto s) { return s == to_pcm16(0.75f); }));
  EXPECT_TRUE(std::all_of(second.begin() + 16000, second.end(),
                          [](auto s) { return s == to_pcm16(0.25f); }));
}

TEST(Recorder, ASourceWhoseStreamEndsMidCallLeavesTheOtherRecordingWithSilenceForIt) {
  // Each source gives 0.1 s a tick, the microphone 0.25, the speakers 0.125; one of them ends
  // after tick 30 (3 s), the call stops at tick 105. Each part as runs of {samples, value}.
  using Runs = std::vector<std::pair<std::size_t, float>>;
  struct Case {
    const char* ends;
    std::vector<Runs> parts;
  };
  const Case cases[] = {
      {"mic", {{{48000, 0.375f}, {32000, 0.125f}}, {{80000, 0.125f}}, {{8000, 0.125f}}}},
      {"spk", {{{48000, 0.375f}, {32000, 0.25f}}, {{80000, 0.25f}}, {{8000, 0.25f}}}},
  };
  // When the microphone ends after 48,000 samples, the first part goes on with the speakers alone
  // for the remaining 32,000, so each part still spans 50 ticks × 1600 = 80,000 samples. The last
  // part covers ticks 101 to 105, which is 8000 samples.
  for (const auto& c : cases) {
    FakeAudioBackend backend;
    backend.set_default_input(microphone(MONO_16K));
    backend.set_default_output(speakers(MONO_16K));
    FakeClock fake;
    fake.script = [&](int tick) {
      backend.deliver("mic", std::vector<float>(1600, 0.25f));
      backend.deliver("spk", std::vector<float>(1600, 0.125f));
      if (tick == 30) {
        ASSERT_TRUE(backend.end(c.ends));
      }
      if (tick == 105) fake.stop->store(true);
    };
    auto run = run_recorder(backend, fake);
    ASSERT_EQ(run.start.text, "") << c.ends;
    ASSERT_EQ(run.parts.size(), c.parts.size()) << c.ends;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      std::vector<std::pair<std::size_t, std::int16_t>> expected;
      for (auto [count, value] : c.parts[i]) expected.emplace_back(count, to_pcm16(value));
      EXPECT_EQ(runs(pcm(run.parts[i])), expected) << c.ends << " ended, part " << i;
    }
  }
}

// Setting stop two ticks after the first cycle ends the run at that sleep, with no further sleep,
// and sends the 2 × 1600 samples gathered since. 4800 stereo frames at 48 kHz make 1600 samples
// per tick.
TEST(Recorder, StopMidCycleSendsTheLastShortPartWithin100ms) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(STEREO_48K));
  backend.set_default_output(speakers(STEREO_48K));
  FakeClock fake;
  std::vector<float> tenth(2 * 4800, 0.5f);  // 0.1 s of stereo 48 kHz
  fake.script = [&](int tick) {
    backend.deliver("mic", tenth);
    if (tick == 52) fake.stop->store(true);  // 0.2 s after the first cycle
  };
  auto run = run_recorder(backend, fake);
  ASSERT_EQ(run.parts.size(), 2u);
  EXPECT_EQ(pcm(run.parts[0]).size(), 50u * 1600);
  auto last = pcm(run.parts[1]);
  EXPECT_EQ(last.size(), 2u * 1600);
  EXPECT_EQ(last.front(), 16383);
  EXPECT_EQ(fake.ticks, 52);
  EXPECT_TRUE(run.closed);
}

// The speaker value 32768 is zero after centring, so the mix equals the microphone: −1,
// 32767/32768, 0, 0.5 and 2^−15.
TEST(Recorder, SixteenBitInputBecomesLittleEndianPcm) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone({16000, 1, audio::SampleFormat::i16}));
  backend.set_default_output(speakers({16000, 1, audio::SampleFormat::u16}));
  FakeClock fake;
  fake.script = [&](int tick) {
    if (tick != 1) return;
    backend.deliver("mic", std::vector<std::int16_t>{-32768, 32767, 0, 16384, 1});
    backend.deliver("spk", std::vector<std::uint16_t>{32768, 32768, 32768, 32768, 32768});
    fake.stop->store(true);
  };
  auto run = run_recorder(backend, fake);
  ASSERT_EQ(run.parts.size(), 1u);
  // -32767 = 0x8001, 32766 = 0x7ffe, 16383 = 0x3fff; 1 × 2^-15 × 32767 truncates to 0.
  EXPECT_EQ(run.parts[0], (AudioPart{0x01, 0x80, 0xfe, 0x7f, 0x00, 0x00, 0xff, 0x3f, 0, 0}));
}

// The receiver is destroyed before the run, so the first cycle's send at tick 50 fails. The
// recorder ends there and drops its stream, without the stop flag being set.
TEST(Recorder, ClosedPartChannelEndsTheRecorderAtItsNextSend) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(MONO_16K));
  FakeClock fake;
  fake.script = [&](int tick) {
    if (tick == 1) backend.deliver("mic", std::vector<float>(100, 0.5f));
  };
  auto run = run_recorder(backend, fake, false);
  EXPECT_TRUE(run.start.ready);
  EXPECT_EQ(fake.ticks, 50);  // ended at the first cycle's send, stop never set
  EXPECT_FALSE(fake.stop->load());
  EXPECT_TRUE(backend.streams().at(0).dropped);
}

// Without a FakeClock the recorder runs on the real clock, and stop is set right after the
// deliveries. The 0.1 s from each source mixes to 0.25 + 0.25 = 0.5 in one last part of 1600
// samples, with no silence fill because the microphone delivered.
TEST(Recorder, RunsOnTheSystemClockUntilStopped) {
  FakeAudioBackend backend;
  backend.set_default_input(microphone(STEREO_48K));
  backend.set_default_output(speakers(STEREO_48K));
  auto [sender, receiver] = runtime::make_channel<AudioPart>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<RecorderStart> promise;
  auto started = promise.get_future();
  std::thread recorder(
      [&backend, stop, promise = std::move(promise), sender = std::move(sender)]() mutable {
        capture_call_audio(backend, std::move(promise), stop, std::move(sender));
      });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get().ready);
  ASSERT_TRUE(backend.deliver("mic", std::vector<float>(2 * 4800, 0.25f)));
  ASSERT_TRUE(backend.deliver("spk", std::vector<float>(2 * 4800, 0.25f)));
  stop->store(true);
  recorder.join();  // the stop is seen within one poll

  RecorderRun run;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, receive_all(receiver, run), boost::asio::detached);
  io.run();
  ASSERT_EQ(run.parts.size(), 1u);
  auto samples = pcm(run.parts[0]);
  ASSERT_EQ(samples.size(), 1600u);
  EXPECT_EQ(samples.front(), to_pcm16(0.5f));
  EXPECT_TRUE(run.closed);
}

}  // namespace
}  // namespace mirl
