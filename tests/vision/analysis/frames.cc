/*
 * Builds the synthetic pictures the analysis tests feed in, and prepares OpenCV and the algorithm
 * registry before any test runs. Uniform, Halves and Noisy all fill their pixels through
 * MakeFrame, while SwapGreenBlue and ToBgra derive a new frame from a packed RGB one.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <random>

#include "vision/analysis/analysis_algorithms.h"

namespace bellis::algorithm::test {
namespace {

// OpenCV's own worker threads race inside their threading library under the thread sanitizer;
// every test here runs its image operations on the calling thread. Engines made by the tests
// start with the analysis algorithms in their factory tables.
const bool kPrepared = [] {
  cv::setNumThreads(0);
  // CutoutRig's engine member is built before its constructor body registers anything, so it
  // depends on this earlier call.
  RegisterAnalysisAlgorithms();
  return true;
}();

}  // namespace

SharedRef<AlgInputData> Frame::Input(int32_t input_angle) const {
  return MakeRef<AlgInputData>(nullptr, bytes.data(), SSize{width, height, 0}, format, 0,
                               input_angle, 0.0f, input_angle, kFlipAxisNone, 0);
}

Frame MakeFrame(int width, int height, const std::function<Rgb(int, int)>& colour_at) {
  Frame frame{width, height, 4, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = colour_at(x, y);
      // Rows are packed without padding: at width 64, pixel (2, 1) starts at byte (64 + 2) * 3 =
      // 198. Widening to size_t first keeps the product out of int.
      std::copy(c.begin(), c.end(), frame.bytes.begin() + (static_cast<size_t>(y) * width + x) * 3);
    }
  }
  return frame;
}

Frame Uniform(int width, int height, Rgb colour) {
  return MakeFrame(width, height, [colour](int, int) { return colour; });
}

Frame Halves(int width, int height, Rgb left, Rgb right) {
  // An odd width gives the right side the extra column: 333 splits into 166 and 167.
  return MakeFrame(width, height, [&](int x, int) { return x < width / 2 ? left : right; });
}

Frame Noisy(int width, int height, Rgb colour, double sigma, unsigned seed) {
  // MakeFrame visits pixels row by row, so one seed repeats the same picture.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  return MakeFrame(width, height, [&](int, int) {
    Rgb c;
    for (int i = 0; i < 3; ++i) {
      // Clamped before the cast, which would otherwise wrap: -3 would become 253.
      c[i] = static_cast<uint8_t>(std::clamp(std::lround(colour[i] + noise(random)), 0L, 255L));
    }
    return c;
  });
}

Frame SwapGreenBlue(const Frame& frame) {
  Frame swapped = frame;
  for (size_t i = 0; i + 2 < swapped.bytes.size(); i += 3) {
    std::swap(swapped.bytes[i + 1], swapped.bytes[i + 2]);
  }
  return swapped;
}

Frame ToBgra(const Frame& frame) {
  Frame bgra{frame.width, frame.height, 2,
             std::vector<uint8_t>(static_cast<size_t>(frame.width) * frame.height * 4)};
  for (size_t p = 0; p < static_cast<size_t>(frame.width) * frame.height; ++p) {
    bgra.bytes[p * 4 + 0] = frame.bytes[p * 3 + 2];
    bgra.bytes[p * 4 + 1] = frame.bytes[p * 3 + 1];
    bgra.bytes[p * 4 + 2] = frame.bytes[p * 3 + 0];
    bgra.bytes[p * 4 + 3] = 255;
  }
  return bgra;
}

}  // namespace bellis::algorithm::test
