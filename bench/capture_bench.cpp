// Call audio capture: the data callback's work per captured frame (conversion to float, mono
// mean, box-filter decimation to 16 kHz) for a 48 kHz stereo float device, in 10 ms blocks.
//
//   build/bench/capture_bench
// Instructions per frame (no hardware counters needed):
//   valgrind --tool=callgrind --toggle-collect='mirl::on_input_samples_f32*'
//     build/bench/capture_bench --benchmark_filter=fixed
//   (one command line), then the total Ir divided by the frames the fixed run reports.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "services/capture.hpp"

namespace {

constexpr std::int64_t kBlockFrames = 480;  // 10 ms at 48 kHz
constexpr std::int64_t kDrainEvery = 500;   // blocks: the recorder drains every 5 s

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

}  // namespace

BENCHMARK(capture_48k_stereo_f32)->Name("capture/48k_stereo_f32");
BENCHMARK(capture_48k_stereo_f32)->Name("capture/48k_stereo_f32/fixed")->Iterations(10000);

BENCHMARK_MAIN();
