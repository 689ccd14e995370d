// The PulseAudio adapter and the recorder on it, against a private PulseAudio server per test
// (tests/support/private_pulse.sh): "speakers" is the default sink, float32le stereo 48 kHz;
// "microphone", the default source, hears the sink "mic_in", s16le mono 44.1 kHz unless a test
// asks for another rate or format.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulse_backend.hpp"
#include "services/capture.hpp"
#include "temp_dir.hpp"

// Declared by hand for posix_spawnp, which passes it on, so each child sees this process's current
// environment, including the variables start_server exports from the script's output.
extern char** environ;

namespace mirl {
namespace {

using namespace std::chrono_literals;
using audio::pulse::PulseBackend;

// The helper script that starts and stops each test's private server; MIRL_SOURCE_DIR is a
// compile-time definition, so the tests find it wherever they are built.
const std::string SCRIPT = std::string(MIRL_SOURCE_DIR) + "/tests/support/private_pulse.sh";

// Runs a program to its end, its output thrown away; its exit status.
int run(std::vector<std::string> args) {
  // The pointers point into `args`, which is held by value here, so they stay valid until the
  // spawn; argv must end in a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; standard error is left alone, so a failing
  // program's messages still reach the test log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno;
  // nonzero means no child was started.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A spawn failure and a death by signal both come back as -1, so neither can be told from a
  // status the program chose, but neither reads as success (0).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int pactl(std::vector<std::string> args) {
  // Wrapped in timeout so a hung server costs at most 10 s; timeout hands pactl's own status back,
  // so callers compare against 0.
  args.insert(args.begin(), {"timeout", "10", "pactl"});
  return run(std::move(args));
}

// Standard output of a command with a time limit.
std::string output_of(const std::string& command) {
  // Reads standard output in 4096-byte chunks until end of file; standard error isn't gathered.
  // popen runs the line through the shell, so callers quote arguments themselves, as start_server
  // does with single quotes; if popen fails the result is an empty string.
  std::string out;
  FILE* pipe = ::popen(("timeout 10 " + command).c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Our stream on the microphone, told from the readers (u8) by its format: its index, or none.
std::string microphone_stream() {
  // Each line of the short listing is tab-separated with the index first; the match looks for the
  // driver and the sample spec a 44.1 kHz s16le mono microphone stream is opened with, and keeps
  // the text before the first tab. An empty string means no such stream, which the caller reads as
  // the stream having ended.
  std::istringstream lines(output_of("pactl list short source-outputs"));
  std::string line;
  while (std::getline(lines, line))
    if (line.find("protocol-native.c\ts16le 1ch 44100Hz") != std::string::npos)
      return line.substr(0, line.find('\t'));
  return "";
}

// A tone played into a sink until the object goes.
class Tone {
 public:
  // The file is named after the sink, so the two tones of one test don't overwrite each other in
  // the shared folder.
  Tone(const std::filesystem::path& folder, const std::string& sink, double hertz) {
    auto file = folder / ("tone-" + sink + ".raw");
    std::ofstream out(file, std::ios::binary);
    // 60 s of mono samples: 48000 × 60 = 2,880,000 floats, about 11.5 MB, more than any test
    // records.
    for (int i = 0; i < 48000 * 60; ++i) {
      // Sample i is 0.5·sin(2π·hertz·i/48000); at 440 Hz one period spans 48000 / 440 ≈ 109
      // samples.
      float sample = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hertz * i / 48000));
      out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
    out.close();
    // pacat plays the raw file back in exactly the format it was written in (float32le, 48 kHz,
    // one channel) into the named sink; the 20 ms latency asks the server for small buffers, so
    // the tone reaches the sink soon after the spawn.
    std::vector<std::string> args{"pacat",
                                  "-p",
                                  "--raw",
                                  "--format=float32le",
                                  "--rate=48000",
                                  "--channels=1",
                                  "--latency-msec=20",
                                  "-d",
                                  sink,
                                  file.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its own goodbye
    // EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a constructor.
    EXPECT_EQ(posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends pacat with SIGTERM and reaps it, so no player outlives its Tone; the tests declare their
  // Tones before the streams and recorders that hear them, so the tones are destroyed after them.
  ~Tone() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  // Zero until posix_spawnp stores the child's id.
  pid_t pid_ = 0;
};

// Power of one frequency in 16 kHz samples (Goertzel), per sample.
double power_at(const std::vector<float>& samples, double hertz) {
  // The coefficient 2·cos(2π·f/16000) assumes 16 kHz samples, which is what the capture queues and
  // the recorder's parts hold in these tests.
  double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / 16000);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude at f divided by the count, so it still grows with length: a 0.5-amplitude
  // tone exactly at f over 16,000 samples gives about (0.5·16000/2)² / 16000 = 1000, far above the
  // 0.01 the tests use to tell a tone from silence. An empty vector divides 0 by 0, giving NaN,
  // which fails every comparison.
  return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(samples.size());
}

// Parts carry 16-bit little-endian samples: the low byte comes first and the high byte is shifted
// up, the cast to int16 restores the sign, and dividing by 32768 maps into [-1, 1); bytes 0x00
// 0x40 give 16384, so 0.5. An odd last byte of a part is dropped.
std::vector<float> from_pcm(const std::vector<AudioPart>& parts) {
  std::vector<float> samples;
  for (const auto& part : parts)
    for (std::size_t i = 0; i + 1 < part.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(part[i] | (part[i + 1] << 8)) / 32768.0f);
  return samples;
}

// Waits up to 10 s until the queue holds that many samples; takes them all.
std::vector<float> collect(SampleQueue& queue, std::size_t count) {
  // One take() may hand back more than is still missing, so the result can exceed the count; at
  // the deadline it can fall short, which callers check with ASSERT_GE. The 20 ms sleep keeps the
  // loop from spinning on an empty queue.
  std::vector<float> samples;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (samples.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto taken = queue.take();
    samples.insert(samples.end(), taken.begin(), taken.end());
    std::this_thread::sleep_for(20ms);
  }
  return samples;
}

struct Recorder {
  // What capture_call_audio reported through its promise: whether it is recording (ready) and a
  // message, empty when nothing went wrong.
  RecorderStart start;
  // The PCM parts the recorder sent, in the order received, gathered only after it has ended.
  std::vector<AudioPart> parts;
};

// Drains the channel until receive() yields nothing; record runs it only after the capture thread
// has been joined, so every part sent is already in the channel.
boost::asio::awaitable<void> receive_all(runtime::Receiver<AudioPart>& receiver,
                                         std::vector<AudioPart>& parts) {
  while (auto part = co_await receiver.receive()) parts.push_back(std::move(*part));
}

// Runs the recorder on the backend; `during` runs once it has started, then it is stopped.
Recorder record(
    audio::AudioBackend& backend, const std::function<void()>& during = [] {}) {
  auto [sender, receiver] = runtime::make_channel<AudioPart>();
  // Shared so the flag stays alive for a capture thread that record detaches after a timeout.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<RecorderStart> promise;
  auto started = promise.get_future();
  // Set once capture_call_audio has returned, so the wait below can give up instead of blocking
  // the test for ever in join().
  std::promise<void> ended;
  auto finished = ended.get_future();
  std::thread thread([&backend, stop, promise = std::move(promise), sender = std::move(sender),
                      ended = std::move(ended)]() mutable {
    // capture_call_audio fulfils the start promise, then records until stop is set, sending parts
    // on the sender.
    capture_call_audio(backend, std::move(promise), stop, std::move(sender));
    ended.set_value();
  });
  Recorder recorder;
  // A capture that hasn't reported within 15 s fails the test; the thread is detached because
  // destroying a joinable std::thread calls std::terminate.
  if (started.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the recorder didn't report its start";
    stop->store(true);
    thread.detach();
    return recorder;
  }
  recorder.start = started.get();
  // `during` runs only after a successful start; stop is set either way, so a failed start still
  // ends the thread.
  if (recorder.start.ready) during();
  stop->store(true);
  // A capture that ignores the stop for 10 s fails the test, and is detached for the same reason
  // as above.
  if (finished.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the recorder didn't end after its stop";
    thread.detach();
    return recorder;
  }
  thread.join();
  // With the thread joined, a fresh io_context runs receive_all to completion; io.run() returns
  // once the coroutine has finished.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, receive_all(receiver, recorder.parts), boost::asio::detached);
  io.run();
  return recorder;
}

// Each test gets its own server under its own temporary folder, started in SetUp and stopped in
// TearDown; tests that need another microphone stop it and start it again.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }
  // `microphone_rate` and `microphone_format` are those of "mic_in" and "microphone", 44.1 kHz
  // and s16le unless given.
  void start_server(int microphone_rate = 0, const std::string& microphone_format = "") {
    // The server's folder; stop_server and the socket named cli in the mid-call test both live
    // there.
    server_ = temp_.path() / "pulse";
    // Optional arguments after the folder: start_server(8000) adds " 8000", start_server(48000,
    // "s24le") adds " 48000 s24le"; the defaults add nothing, leaving the script's 44.1 kHz s16le.
    std::string rate = microphone_rate > 0 ? " " + std::to_string(microphone_rate) : "";
    if (!microphone_format.empty()) rate += " " + microphone_format;
    ::unsetenv("PULSE_SERVER");
    // Each NAME=value line of the script's output is exported into this process, where the
    // backend, pactl and the Tone players (through environ) find the private server; lines without
    // '=' are skipped.
    std::istringstream lines(output_of("'" + SCRIPT + "' start '" + server_.string() + "'" + rate));
    std::string line;
    while (std::getline(lines, line)) {
      auto equals = line.find('=');
      if (equals != std::string::npos)
        ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    // A failure returns only from this helper: from SetUp gtest then skips the test body, while a
    // test that called start_server itself goes on.
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "the private PulseAudio server didn't start";
  }
  void TearDown() override {
    // The server is stopped before the variables are cleared, so the stop still runs against this
    // test's folder, and the next test starts with neither variable set.
    stop_server();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_COOKIE");
  }
  // The script's exit status is not checked.
  void stop_server() { run({SCRIPT, "stop", server_.string()}); }

  testing::TempDir temp_;
  std::filesystem::path server_;
};

TEST_F(PulseTest, DefaultDevicesAreTheDefaultSourceAndTheDefaultSinkAtTheirOwnFormats) {
  PulseBackend backend("mirl-test");
  auto microphone = backend.default_input_device();
  // default_input_device yields an expected holding an optional device: an error, no device, or
  // one; the message shows the error text, or "none" when the call succeeded without a device.
  ASSERT_TRUE(microphone && *microphone) << (microphone ? "none" : microphone.error());
  EXPECT_EQ((*microphone)->id, "microphone");
  EXPECT_EQ((*microphone)->name, "Microphone");
  EXPECT_EQ((*microphone)->direction, audio::Direction::capture);
  auto speakers = backend.default_output_device();
  ASSERT_TRUE(speakers && *speakers) << (speakers ? "none" : speakers.error());
  EXPECT_EQ((*speakers)->id, "speakers");
  EXPECT_EQ((*speakers)->direction, audio::Direction::render);

  // These match what the private server was started with: the microphone s16le mono 44.1 kHz
  // reported as i16, the speakers float32le stereo 48 kHz as f32.
  EXPECT_EQ(backend.default_format(**microphone),
            (audio::StreamFormat{44100, 1, audio::SampleFormat::i16}));
  EXPECT_EQ(backend.default_format(**speakers),
            (audio::StreamFormat{48000, 2, audio::SampleFormat::f32}));
}

TEST_F(PulseTest, EachSourceCapturesWhatItsSinkPlaysAtTheDevicesOwnFormat) {
  PulseBackend backend("mirl-test");
  Tone speakers_tone(temp_.path(), "speakers", 440);
  Tone microphone_tone(temp_.path(), "mic_in", 1000);
  auto speakers = build_capture_stream(backend, **backend.default_output_device(), true);
  ASSERT_TRUE(speakers) << speakers.error();
  auto microphone = build_capture_stream(backend, **backend.default_input_device(), false);
  ASSERT_TRUE(microphone) << microphone.error();

  // Our two streams, beside the readers (u8) and the remapping: no conversion on the way.
  auto outputs = output_of("pactl list short source-outputs");
  EXPECT_NE(outputs.find("protocol-native.c\tfloat32le 2ch 48000Hz"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("protocol-native.c\ts16le 1ch 44100Hz"), std::string::npos) << outputs;

  // Skips the start, where the tones may not have begun yet.
  collect(*speakers->queue, 8000);
  collect(*microphone->queue, 8000);
  // 16,000 samples, one second at 16 kHz.
  auto from_speakers = collect(*speakers->queue, 16000);
  auto from_microphone = collect(*microphone->queue, 16000);
  ASSERT_GE(from_speakers.size(), 16000u);
  ASSERT_GE(from_microphone.size(), 16000u);
  // Each stream hears its own sink's tone at least 100 times stronger than the other's: the
  // speakers stream 440 Hz, the microphone stream 1000 Hz.
  EXPECT_GT(power_at(from_speakers, 440), 100 * power_at(from_speakers, 1000));
  EXPECT_GT(power_at(from_microphone, 1000), 100 * power_at(from_microphone, 440));
  EXPECT_GT(power_at(from_speakers, 440), 0.01);
  EXPECT_GT(power_at(from_microphone, 1000), 0.01);
}

TEST_F(PulseTest, CallbacksRunOnTheBackendsThreadAndStopWithTheStream) {
  PulseBackend backend("mirl-test");
  auto speakers = **backend.default_output_device();
  std::atomic<int> blocks{0};
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  // Opened at the speakers' own format, so blocks are interleaved stereo floats holding whole
  // frames, hence the even size.
  auto stream = backend.build_input_stream(
      speakers, true, {48000, 2, audio::SampleFormat::f32},
      std::function<void(std::span<const float>)>([&](std::span<const float> block) {
        // Set if any block arrives on the test's own thread; checked after the wait.
        if (std::this_thread::get_id() == caller) on_caller = true;
        EXPECT_EQ(block.size() % 2, 0u);
        ++blocks;
      }),
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  // 200 ms without a start must bring no blocks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(blocks, 0) << "a stream that wasn't started delivered";
  ASSERT_TRUE((*stream)->start());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for five blocks, checking every 10 ms.
  while (blocks < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(blocks, 5);
  EXPECT_FALSE(on_caller);
  // reset() on the held stream destroys it; the count must then stay put for 200 ms, so no
  // callback runs once the stream is gone, which matters because the callback refers to this
  // function's locals.
  stream->reset();
  int after_drop = blocks;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(blocks, after_drop);
}

TEST_F(PulseTest, RecorderMixesBothSourcesIntoSixteenKilohertzParts) {
  PulseBackend backend("mirl-test");
  Tone speakers_tone(temp_.path(), "speakers", 440);
  Tone microphone_tone(temp_.path(), "mic_in", 1000);
  // Records for 2 s with both tones playing before the stop.
  auto recorder = record(backend, [] { std::this_thread::sleep_for(2s); });
  EXPECT_TRUE(recorder.start.ready);
  EXPECT_EQ(recorder.start.text, "");
  auto samples = from_pcm(recorder.parts);
  // About 2 s at 16,000 a second; the sources only start when the server has opened them.
  EXPECT_GT(samples.size(), 16000u);
  EXPECT_LT(samples.size(), 48000u);
  // Both tones reach the mixed parts: 440 Hz from the speakers, 1000 Hz from the microphone.
  EXPECT_GT(power_at(samples, 440), 0.01);
  EXPECT_GT(power_at(samples, 1000), 0.01);
  // 700 Hz lies between the two tones; its power must stay under a hundredth of the 440 Hz tone's.
  EXPECT_LT(power_at(samples, 700), power_at(samples, 440) / 100);
}

TEST_F(PulseTest, MicrophoneAt8kHzIsRecordedAs16000SamplesASecondOfRealTime) {
  // The SetUp server is replaced by one whose microphone runs at 8 kHz.
  stop_server();
  start_server(8000);  // a headset in its hands-free profile
  PulseBackend backend("mirl-test");
  auto device = backend.default_input_device();
  ASSERT_TRUE(device && *device) << (device ? "none" : device.error());
  ASSERT_EQ(backend.default_format(**device),
            (audio::StreamFormat{8000, 1, audio::SampleFormat::i16}));
  Tone speakers_tone(temp_.path(), "speakers", 440);
  Tone microphone_tone(temp_.path(), "mic_in", 1000);

  std::string outputs;
  // `recorded` covers only the 6 s inside `during`, when recording surely ran; `before` starts the
  // clock for the whole record() call, start and stop included.
  std::chrono::steady_clock::duration recorded{};
  auto before = std::chrono::steady_clock::now();
  auto recorder = record(backend, [&] {
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    outputs = output_of("pactl list short source-outputs");
    recorded = std::chrono::steady_clock::now() - from;
  });
  // The sample count is bounded from both sides: with least = 6 s it must exceed 0.6·16000·6 =
  // 57,600, and with, say, most = 7.5 s it must stay under 1.1·16000·7.5 = 132,000.
  double most = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  double least = std::chrono::duration<double>(recorded).count();
  // ASSERT, since the listing and the samples below mean nothing without a start.
  ASSERT_TRUE(recorder.start.ready);
  EXPECT_EQ(recorder.start.text, "");
  // The server resamples the microphone for us.
  EXPECT_NE(outputs.find("protocol-native.c\ts16le 1ch 16000Hz"), std::string::npos) << outputs;

  auto samples = from_pcm(recorder.parts);
  // A loaded sound server may open the streams a second or two late; the fault gives at
  // most 8,000 samples a second, so 60 % of the time still tells them apart.
  EXPECT_GT(static_cast<double>(samples.size()), 0.6 * 16000 * least);
  EXPECT_LT(static_cast<double>(samples.size()), 1.1 * 16000 * most);
  // Each tone at its own frequency: 8 kHz samples taken for 16 kHz would put 1000 Hz at 2000.
  EXPECT_GT(power_at(samples, 1000), 0.01);
  EXPECT_GT(power_at(samples, 440), 0.01);
  EXPECT_GT(power_at(samples, 1000), 100 * power_at(samples, 2000));
}

TEST_F(PulseTest, DefaultSourceThatIsAMonitorMeansNoMicrophone) {
  // The speakers' monitor becomes the default source, which the backend must not take for a
  // microphone.
  ASSERT_EQ(pactl({"set-default-source", "speakers.monitor"}), 0);
  PulseBackend backend("mirl-test");
  auto microphone = backend.default_input_device();
  ASSERT_TRUE(microphone) << microphone.error();
  // The call succeeds but holds no device.
  EXPECT_FALSE(*microphone);
  // The recorder still starts, on the speakers alone, and names the missing microphone in its
  // text.
  auto recorder = record(backend);
  EXPECT_TRUE(recorder.start.ready);
  EXPECT_EQ(recorder.start.text,
            "Mirl can't use the microphone (there's no microphone), so only the others in the "
            "call are in the notes.");
}

// Many USB sound cards give 24 bits: the server converts them to float for us.
TEST_F(PulseTest, MicrophoneIn24BitsIsRecordedThroughTheServersConversion) {
  stop_server();
  // Restarted with a 24-bit microphone at 48 kHz.
  start_server(48000, "s24le");
  PulseBackend backend("mirl-test");
  auto device = backend.default_input_device();
  ASSERT_TRUE(device && *device) << (device ? "none" : device.error());
  ASSERT_EQ(backend.default_format(**device),
            (audio::StreamFormat{48000, 1, audio::SampleFormat::i24}));
  Tone speakers_tone(temp_.path(), "speakers", 440);
  Tone microphone_tone(temp_.path(), "mic_in", 1000);

  std::string outputs;
  auto recorder = record(backend, [&] {
    std::this_thread::sleep_for(3s);
    outputs = output_of("pactl list short source-outputs");
  });
  ASSERT_TRUE(recorder.start.ready);
  EXPECT_EQ(recorder.start.text, "");
  // The client stream asks for float at the device's rate and channel count, so the server
  // converts only the sample type.
  EXPECT_NE(outputs.find("protocol-native.c\tfloat32le 1ch 48000Hz"), std::string::npos) << outputs;
  auto samples = from_pcm(recorder.parts);
  EXPECT_GT(samples.size(), 16000u);
  EXPECT_GT(power_at(samples, 1000), 0.01);
  EXPECT_GT(power_at(samples, 440), 0.01);
  // 700 Hz must stay under a hundredth of the microphone's 1000 Hz.
  EXPECT_LT(power_at(samples, 700), power_at(samples, 1000) / 100);
}

// The other formats the callbacks don't read, on the speakers' side.
TEST_F(PulseTest, SpeakersInFormatsTheCallbacksDontReadAreCapturedAsFloat) {
  // One sink format to try: the server's name for it, its rate and channels, and the SampleFormat
  // the backend must report for it.
  struct Case {
    std::string format;  // the server's name
    int rate;
    int channels;
    audio::SampleFormat reported;
  };
  const Case cases[] = {
      {"s24le", 48000, 2, audio::SampleFormat::i24},
      {"s24-32le", 48000, 2, audio::SampleFormat::i24_in_32},
      {"u8", 8000, 1, audio::SampleFormat::u8},
      {"alaw", 8000, 1, audio::SampleFormat::alaw},
      {"ulaw", 8000, 1, audio::SampleFormat::ulaw},
  };
  PulseBackend backend("mirl-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // A sink per case, named after the format, such as card_s24le or card_u8; the modules stay
    // loaded for the rest of the test, and each case makes its own sink the default.
    const std::string sink = "card_" + c.format;
    ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=" + sink, "format=" + c.format,
                     "rate=" + std::to_string(c.rate), "channels=" + std::to_string(c.channels)}),
              0);
    ASSERT_EQ(pactl({"set-default-sink", sink}), 0);
    auto speakers = backend.default_output_device();
    ASSERT_TRUE(speakers && *speakers) << (speakers ? "none" : speakers.error());
    ASSERT_EQ((*speakers)->id, sink);
    ASSERT_EQ(backend.default_format(**speakers),
              (audio::StreamFormat{static_cast<std::uint32_t>(c.rate),
                                   static_cast<std::uint32_t>(c.channels), c.reported}));

    // The Tone, the capture stream and the samples belong to one iteration and are destroyed
    // before the next sink is loaded.
    Tone tone(temp_.path(), sink, 440);
    auto capture = build_capture_stream(backend, **speakers, true);
    ASSERT_TRUE(capture) << capture.error();
    // The expected client stream: float at the sink's channel count and rate, never below 16 kHz,
    // so u8 at 8000 Hz gives "float32le 1ch 16000Hz" and s24le at 48000 Hz gives "float32le 2ch
    // 48000Hz".
    const auto opened = "protocol-native.c\tfloat32le " + std::to_string(c.channels) + "ch " +
                        std::to_string(std::max(c.rate, 16000)) + "Hz";
    auto outputs = output_of("pactl list short source-outputs");
    EXPECT_NE(outputs.find(opened), std::string::npos) << outputs;
    collect(*capture->queue, 8000);  // the tone may not have begun yet
    auto samples = collect(*capture->queue, 16000);
    ASSERT_GE(samples.size(), 16000u);
    EXPECT_GT(power_at(samples, 440), 0.01);
    // 1000 Hz is a frequency no tone plays in this test, so the 440 Hz power must stand out
    // against it.
    EXPECT_GT(power_at(samples, 440), 100 * power_at(samples, 1000));
  }
}

TEST_F(PulseTest, NoServerFailsBothSourcesWithAClearText) {
  ::setenv("PULSE_SERVER", ("unix:" + (temp_.path() / "nothing-here").string()).c_str(), 1);
  // PULSE_SERVER now names a socket path nothing listens on, so each connection is refused.
  PulseBackend backend("mirl-test");
  auto recorder = record(backend);
  EXPECT_FALSE(recorder.start.ready);
  // Both sources fail, each reason joined into one text, and no parts are sent.
  EXPECT_EQ(recorder.start.text,
            "Mirl can't hear this computer: can't reach the sound server (Connection refused), "
            "and can't reach the sound server (Connection refused).");
  EXPECT_TRUE(recorder.parts.empty());
}

TEST_F(PulseTest, ServerThatNeverAnswersFailsWithinTheTimeLimit) {
  // Accepts connections (the kernel does) and never says a word.
  auto path = temp_.path() / "silent";
  // A listening socket that never calls accept: the kernel completes up to 8 pending connections,
  // so the client connects and then waits for an answer that never comes.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of writing past it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

  PulseBackend backend("mirl-test");
  // record's own 15 s wait for the start bounds how long the backend may take to give up.
  auto recorder = record(backend);
  ::close(listener);
  EXPECT_FALSE(recorder.start.ready);
  EXPECT_EQ(recorder.start.text,
            "Mirl can't hear this computer: the sound server didn't answer, and the sound server "
            "didn't answer.");
}

TEST_F(PulseTest, MicrophoneStreamEndingMidCallLeavesTheSpeakersRecording) {
  PulseBackend backend("mirl-test");
  Tone speakers_tone(temp_.path(), "speakers", 440);
  Tone microphone_tone(temp_.path(), "mic_in", 1000);
  ::testing::internal::CaptureStderr();
  // Set only when the stream was found, the command written in full and the stream seen gone.
  bool killed = false;
  auto recorder = record(backend, [&] {
    std::this_thread::sleep_for(1s);
    // The server ends the stream, as it does one whose device can't go on.
    auto stream = microphone_stream();
    // Commands go as text lines to the socket named cli in the server's folder.
    int cli = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (server_ / "cli").c_str());
    std::string command = "kill-source-output " + stream + "\n";
    // Short-circuits: nothing is connected or written when no stream was found, and a short write
    // counts as failure.
    if (!stream.empty() &&
        ::connect(cli, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(cli, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
      // The server drops the stream on its own schedule; polls every 50 ms for up to 5 s until the
      // listing no longer shows it.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!microphone_stream().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      killed = microphone_stream().empty();
    }
    ::close(cli);
    // The speakers go on alone for 2.5 s, giving the tail checked below.
    std::this_thread::sleep_for(2500ms);
  });
  auto errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(recorder.start.ready);
  EXPECT_NE(errors.find("[mirl] call audio: the sound stream stopped ("), std::string::npos)
      << errors;
  // About 3.5 s from the speakers; the microphone alone gave about 1 s.
  auto samples = from_pcm(recorder.parts);
  // More than 40,000 samples, 2.5 s at 16 kHz, which also makes sure the 16,000-sample tail below
  // exists.
  ASSERT_GT(samples.size(), 40000u);
  EXPECT_GT(power_at(samples, 1000), 0.01);
  // Its last second: the speakers, without the microphone.
  std::vector<float> tail(samples.end() - 16000, samples.end());
  EXPECT_GT(power_at(tail, 440), 0.01);
  EXPECT_LT(power_at(tail, 1000), power_at(tail, 440) / 100);
}

TEST_F(PulseTest, ServerKilledMidCallEndsCaptureAndKeepsWhatArrived) {
  PulseBackend backend("mirl-test");
  // Only the microphone plays, so any 1000 Hz power comes from it.
  Tone microphone_tone(temp_.path(), "mic_in", 1000);
  ::testing::internal::CaptureStderr();
  auto recorder = record(backend, [&] {
    std::this_thread::sleep_for(1s);
    // The server goes away one second into the recording; the recorder must log the stream's end
    // and keep what arrived.
    stop_server();
    std::this_thread::sleep_for(500ms);
  });
  auto errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recorder.start.ready);
  EXPECT_NE(errors.find("[mirl] call audio: the sound stream stopped ("), std::string::npos)
      << errors;
  auto samples = from_pcm(recorder.parts);
  // 4000 samples is a quarter of the second recorded before the stop.
  EXPECT_GT(samples.size(), 4000u);
  EXPECT_GT(power_at(samples, 1000), 0.01);

  // A server that is back is found again.
  SetUp();
  auto microphone = backend.default_input_device();
  ASSERT_TRUE(microphone) << microphone.error();
  EXPECT_TRUE(*microphone);
}

}  // namespace
}  // namespace mirl
