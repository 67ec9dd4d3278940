// Cutting a 720p frame into a network's input, alone: the letterbox of a detector (192 x 192, as
// the palm detector's) and a turned region of a landmark network (224 x 224 of a 700-pixel square,
// as a hand's), in each pixel order. The frame holds noise, so that no branch is predictable.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "inference/networks/regions.h"

namespace {

using nexo::networks::FrameView;
using nexo::networks::PixelOrder;
using nexo::networks::Region;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Frame {
  std::vector<uint8_t> bytes;
  FrameView view;

  explicit Frame(PixelOrder order) {
    const int channels = order == PixelOrder::kRgb ? 3 : 4;
    const bool yuv = order == PixelOrder::kNv12 || order == PixelOrder::kI420;
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    bytes.resize(yuv ? luma * 3 / 2 : luma * channels);
    std::mt19937 random(7);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() & 0xff);
    if (!yuv) {
      view = FrameView::packed(order, bytes.data(), kWidth, kHeight, kWidth * channels);
      return;
    }
    view.order = order;
    view.width = kWidth;
    view.height = kHeight;
    view.planes[0] = bytes.data();
    view.strides[0] = kWidth;
    view.planes[1] = bytes.data() + luma;
    if (order == PixelOrder::kNv12) {
      view.strides[1] = kWidth;
    } else {
      view.strides[1] = view.strides[2] = kWidth / 2;
      view.planes[2] = bytes.data() + luma + luma / 4;
    }
  }
};

void Cut(benchmark::State& state, const Region& region, int side) {
  const Frame frame(static_cast<PixelOrder>(state.range(0)));
  std::vector<float> input(static_cast<size_t>(side) * side * 3);
  for (auto _ : state) {
    if (!nexo::networks::cutRegion(frame.view, region, input, side, side)) {
      return state.SkipWithError("the cut failed");
    }
    benchmark::DoNotOptimize(input.data());
  }
}

void BM_Letterbox(benchmark::State& state) {
  FrameView probe;
  probe.width = kWidth;
  probe.height = kHeight;
  Cut(state, nexo::networks::letterboxRegion(probe), 192);
}

void BM_TurnedRegion(benchmark::State& state) {
  Cut(state, Region{640.0f, 360.0f, 700.0f, 0.5f}, 224);
}

// 0 RGB, 1 RGBA, 2 BGRA, 3 NV12, 4 I420.
BENCHMARK(BM_Letterbox)->ArgName("order")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnedRegion)->ArgName("order")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
