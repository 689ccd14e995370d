// Call audio capture: the data callback's work per captured frame (conversion to float, mono
// mean, box-filter decimation to 16 kHz) for a 48 kHz stereo float device, in 10 ms blocks.
//
//   build/bench/capture_bench
// Besides the times, it counts the instructions per frame of the fixed run (no hardware
// counters needed) by running itself once more under callgrind, collecting inside
// mirl::on_input_samples_f32 only, and prints that figure beside its goal. By hand:
//   valgrind --tool=callgrind --toggle-collect='mirl::on_input_samples_f32*'
//     build/bench/capture_bench --benchmark_filter=fixed
//   (one command line), then the total Ir divided by the frames the fixed run reports.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "services/capture.hpp"

extern char** environ;

namespace {

constexpr std::int64_t kBlockFrames = 480;  // 10 ms at 48 kHz
constexpr std::int64_t kDrainEvery = 500;   // blocks: the recorder drains every 5 s
constexpr std::int64_t kFixedBlocks = 10000;
constexpr double kGoal = 20.0;  // instructions per captured frame

void capture_48k_stereo_f32(benchmark::State& state) {
  mirl::CaptureState capture{.channels = 2, .ratio = 48000 / 16000.0};
  std::vector<float> block(2 * kBlockFrames);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (float& x : block) x = sample(random);

  std::int64_t blocks = 0;
  for (auto _ : state) {
    mirl::on_input_samples_f32(capture, block);
    if (++blocks % kDrainEvery == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(capture.queue->take());
      state.ResumeTiming();
    }
  }
  const auto frames = blocks * kBlockFrames;
  state.SetItemsProcessed(frames);
  state.counters["frames"] = static_cast<double>(frames);
  // Seconds per frame, shown with an SI prefix (n for nanoseconds).
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The total of callgrind's "summary:" line in its output file.
std::optional<double> callgrind_total(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("summary:", 0) == 0) return std::strtod(line.c_str() + 8, nullptr);
  return std::nullopt;
}

// Runs this program's fixed case under callgrind; instructions per frame, or why not.
std::string instructions_per_frame() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "unmeasured (this program's file isn't known)";
  std::string folder = (std::filesystem::temp_directory_path() / "capture_bench.XXXXXX").string();
  if (!::mkdtemp(folder.data())) return "unmeasured (no temporary folder)";
  auto out = std::filesystem::path(folder) / "callgrind.out";
  std::vector<std::string> args{"valgrind",
                                "--tool=callgrind",
                                "--callgrind-out-file=" + out.string(),
                                "--toggle-collect=mirl::on_input_samples_f32*",
                                self.string(),
                                "--benchmark_filter=/fixed/"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "valgrind", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  auto total = callgrind_total(out);
  std::filesystem::remove_all(folder);
  if (spawned != 0) return "unmeasured (valgrind isn't installed)";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !total)
    return "unmeasured (the run under callgrind failed)";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f",
                *total / static_cast<double>(kFixedBlocks * kBlockFrames));
  return text;
}

}  // namespace

BENCHMARK(capture_48k_stereo_f32)->Name("capture/48k_stereo_f32");
BENCHMARK(capture_48k_stereo_f32)->Name("capture/48k_stereo_f32/fixed")->Iterations(kFixedBlocks);

int main(int argc, char** argv) {
  // A run of everything ends with the instruction count; the run under callgrind is filtered.
  bool filtered = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--benchmark_filter")) filtered = true;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!filtered)
    std::printf("capture/48k_stereo_f32: %s instructions per captured frame (goal ≤ %.0f)\n",
                instructions_per_frame().c_str(), kGoal);
  return 0;
}
