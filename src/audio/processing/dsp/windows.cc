/*
 * Tabulates window shapes in double, rounding each entry to float once, and applies them to
 * blocks. OverlapWindow builds on this: each Step shifts one hop of new samples into its history
 * and writes a windowed copy as the frame, so consecutive frames share size minus hop samples.
 */
#include "audio/processing/dsp/windows.h"

#include <cmath>
#include <numbers>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

using std::numbers::pi;

// Samples shape(i) for i = 0..size-1.
template <typename Shape>
std::vector<float> Tabulate(size_t size, Shape shape) {
  std::vector<float> window(size);
  for (size_t i = 0; i < size; ++i) window[i] = static_cast<float>(shape(static_cast<double>(i)));
  return window;
}

}  // namespace

std::vector<float> PowerComplementaryWindow(size_t size) {
  // Stretches the raised cosine so that it reaches 1/sqrt(2) after a quarter of the window.
  constexpr double kStretch = 1.271903;
  const auto rise = [](double x) { return 0.5 - 0.5 * std::cos(kStretch * pi / 2 * x); };
  return Tabulate(size, [&](double i) {
    const double quarters_from_centre = std::abs(4 * i / static_cast<double>(size) - 2);
    // Squares of points half a window apart add up to 1: for size 8, i = 1 gives rise(0.5) and i =
    // 5 gives sqrt(1 - rise(0.5)^2).
    return quarters_from_centre > 1 ? rise(2 - quarters_from_centre)
                                    : std::sqrt(1 - Square(rise(quarters_from_centre)));
  });
}

std::vector<float> SineRampWindow(size_t size, size_t ramp) {
  return Tabulate(size, [&](double i) {
    // Only the first entry is 0: size 8 with ramp 2 gives 0, 0.707, five ones, then 0.707.
    const double from_edge = std::min(i, static_cast<double>(size) - i);
    return std::sin(pi / 2 * std::min(1.0, from_edge / static_cast<double>(ramp)));
  });
}

std::vector<float> SymmetricWindow(WindowType type, size_t size) {
  NEXO_CHECK(type >= WindowType::kHann && type <= WindowType::kTriangular);
  return Tabulate(size, [&](double i) {
    // Dividing by size - 1 makes both ends equal, as in 0, 0.5, 1, 0.5, 0 for a triangle of 5; the
    // max avoids 0/0 at size 1.
    const double x = i / std::max(1.0, static_cast<double>(size) - 1);
    if (type == WindowType::kTriangular) return 1 - std::abs(2 * x - 1);
    const double mean = type == WindowType::kHann ? 0.5 : 0.54;
    return mean - (1 - mean) * std::cos(2 * pi * x);
  });
}

void ApplyWindow(std::span<const float> window, std::span<const float> samples,
                 std::span<float> out) {
  for (size_t i = 0; i < window.size(); ++i) out[i] = samples[i] * window[i];
}

OverlapWindow::OverlapWindow(WindowType type, size_t size, size_t hop)
    : hop_(hop), window_(SymmetricWindow(type, size)), history_(size) {
  NEXO_CHECK(hop > 0 && hop <= size && size <= kMaxSize);
}

void OverlapWindow::Reset() { std::ranges::fill(history_, 0.f); }

void OverlapWindow::Step(std::span<const int16_t> samples, std::span<float> frame) {
  NEXO_CHECK(samples.size() == hop_ && frame.size() == window_.size());
  ShiftIn(history_, samples);
  // The history itself stays unwindowed, because its samples can recur in later frames under other
  // weights.
  ApplyWindow(window_, history_, frame);
}

}  // namespace corvyn_apm
