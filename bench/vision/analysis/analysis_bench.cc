// The image analyses on one 720p frame, on one core: the image angle's decision (with the input
// preparation it triggers), the colour-range estimation, the green-screen gain and one auto-filter
// analysis (the frame copy on the frame thread and the measures on the task thread).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "vision/analysis/alg_aiimage_angle.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A green backdrop with a skin-toned figure in the middle, with a little noise.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noise(-4, 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool figure = x > kWidth / 3 && x < 2 * kWidth / 3 && y > kHeight / 4;
        const int base[3] = {figure ? 200 : 50, figure ? 150 : 170, figure ? 120 : 70};
        for (int c = 0; c < 3; ++c) {
          rgb[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
              static_cast<uint8_t>(std::clamp(base[c] + noise(random), 0, 255));
        }
      }
    }
    return rgb;
  }();
  return bytes;
}

SharedRef<AlgInputData> Input() {
  return MakeRef<AlgInputData>(nullptr, Picture().data(), SSize{kWidth, kHeight, 0}, 4, 0, 0, 0.0f,
                               0, kFlipAxisNone, 0);
}

cv::Mat Wrap() { return cv::Mat(kHeight, kWidth, CV_8UC3, const_cast<uint8_t*>(Picture().data())); }

void OneCore() { cv::setNumThreads(0); }

void BM_ImageAngle(benchmark::State& state) {
  OneCore();
  AlgEngine engine;
  AlgAiImageAngle angle(&engine);
  angle.Init();
  const auto input = Input();
  for (auto _ : state) {
    engine.SetCurrentInput(input);
    angle.Run(input, 0);
    benchmark::DoNotOptimize(input->GetOutputAngle());
  }
}
BENCHMARK(BM_ImageAngle)->Unit(benchmark::kMicrosecond);

void BM_ColorRange(benchmark::State& state) {
  OneCore();
  const cv::Mat rgb = Wrap();
  auto result = ColorRangeCutoutAlgData::Create(nullptr);
  for (auto _ : state) {
    AlgColorRangeCutoutTask::EstimateColorRange(rgb, *result, 0.333333f, 0.5f);
    benchmark::DoNotOptimize(result->background_probability);
  }
}
BENCHMARK(BM_ColorRange)->Unit(benchmark::kMillisecond);

void BM_GreenScreenGain(benchmark::State& state) {
  OneCore();
  const cv::Mat rgb = Wrap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(AlgGreenScreenTask::EstimateScreenGain(rgb, false, 35.0f));
  }
}
BENCHMARK(BM_GreenScreenGain)->Unit(benchmark::kMillisecond);

void BM_AutoFilter(benchmark::State& state) {
  OneCore();
  const cv::Mat rgb = Wrap();
  AlgAutofilterTask task;
  // Skin probabilities spread over the whole lookup.
  task.skin_lookup = cv::Mat(AlgAutofilter::kLookupSide, AlgAutofilter::kLookupSide, CV_8UC1);
  cv::randu(task.skin_lookup, 0, 255);
  for (auto _ : state) {
    rgb.copyTo(task.frame);
    task.Analyze();
    benchmark::DoNotOptimize(task.features.mean_l);
  }
}
BENCHMARK(BM_AutoFilter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellis::algorithm
