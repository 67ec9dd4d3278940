/*
 * Designs a second-order filter and runs it in place over 16-bit samples. `Reset` checks a design,
 * has `Compute` turn it into coefficients, and clears the histories; `Process` then applies them
 * to one channel after the other. Two past inputs and outputs per channel carry over between
 * blocks, so a stream can be cut into blocks anywhere between frames.
 */
#include "audio/effects/biquad.h"

#include <cmath>
#include <numbers>

#include "audio/effects/effect_support.h"

namespace audio {
namespace {

using Type = Biquad::Type;

// A width of 0 gives 0 instead of a division by zero. For a shelf the width is a slope: at 1 the
// amplitude drops out and the result is sin(omega) / 2 * sqrt(2).
double Alpha(const Biquad::Design& design, double amplitude, double omega) {
  if (design.width == 0) return 0;
  if (design.type != Type::kLowShelf && design.type != Type::kHighShelf) {
    return std::sin(omega) / (2 * design.width);
  }
  return std::sin(omega) / 2 * std::sqrt((amplitude + 1 / amplitude) * (1 / design.width - 1) + 2);
}

// 0 dB gives an amplitude of exactly 1, which a high shelf accepts. An amplitude of 0 takes a gain
// so low that the power underflows.
bool IsGainRefused(Type type, double amplitude) {
  if (type == Type::kHighShelf) return amplitude == 0;
  return (type == Type::kPeaking || type == Type::kLowShelf) && amplitude == 1;
}

}  // namespace

std::optional<Biquad> Biquad::Create(const Design& design) {
  Biquad biquad;
  const int result = biquad.Reset(design);
  if (result == kEffectOk) return biquad;
  AEM_LOG("Biquad_Create: init fail:%d\n", result);
  return std::nullopt;
}

int Biquad::Reset(const Design& design) {
  // Divided by 40, not 20, as this is the square root of the linear gain: a peak multiplies by it
  // above and divides by it below. 12 dB gives about 1.995, whose square is 3.98.
  const double amplitude = std::pow(10, design.gain_db / 40);
  const double omega = 2 * std::numbers::pi * design.frequency_hz / design.sample_rate;
  // 5000 Hz at a rate of 8000 gives 1.25 pi and is refused before any member changes.
  if (omega > std::numbers::pi) {
    AEM_LOG("rtcm_biquad_getopts: w0 > M_PI:%lf\n", omega);
    return kAboveNyquist;
  }
  // Any count but 2 is taken as mono, which keeps the index into the two histories in range.
  channels_ = design.channels == 2 ? 2 : 1;
  if (IsGainRefused(design.type, amplitude)) {
    AEM_LOG("%s", amplitude == 0 ? "error:A==0" : "error:A==1");
    coefficients_ = {};
    return kGainRefused;
  }
  const auto [b0, b1, b2, a0, a1, a2] = Compute(design, amplitude, omega);
  coefficients_ = {b0 / a0, b1 / a0, b2 / a0, 1, a1 / a0, a2 / a0};
  histories_ = {};
  return kEffectOk;
}

// Returns the coefficients before the division by a0. A low-pass at a quarter of the rate with a
// width of 0.5 has a cosine of 0 and an alpha of 1, so b is 0.5, 1, 0.5 and a is 2, 0, 0; `Reset`
// makes that 0.25, 0.5, 0.25.
Biquad::Coefficients Biquad::Compute(const Design& design, double amplitude, double omega) {
  const double a = amplitude;
  const double alpha = Alpha(design, amplitude, omega);
  const double cosine = std::cos(omega);
  // A high-pass or a high shelf is its low twin mirrored about a quarter of the sample rate.
  const double side = design.type == Type::kHighPass || design.type == Type::kHighShelf ? -1 : 1;
  const double c = side * cosine;

  switch (design.type) {
    case Type::kLowPass:
    case Type::kHighPass:
      return {(1 - c) / 2, side * (1 - c), (1 - c) / 2, 1 + alpha, -2 * cosine, 1 - alpha};
    case Type::kPeaking:
      return {1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a};
    case Type::kLowShelf:
    case Type::kHighShelf: {
      const double skirt = 2 * std::sqrt(a) * alpha;
      return {.b0 = a * ((a + 1) - (a - 1) * c + skirt),
              .b1 = side * 2 * a * ((a - 1) - (a + 1) * c),
              .b2 = a * ((a + 1) - (a - 1) * c - skirt),
              .a0 = (a + 1) + (a - 1) * c + skirt,
              .a1 = side * -2 * ((a - 1) + (a + 1) * c),
              .a2 = (a + 1) + (a - 1) * c - skirt};
    }
  }
  // Reached only by a value outside the enumeration: silence, with a0 at 1 so that the division in
  // `Reset` holds.
  return {0, 0, 0, 1, 0, 0};
}

void Biquad::Process(std::span<int16_t> samples) {
  const Coefficients& c = coefficients_;
  for (size_t channel = 0; channel < channels_; ++channel) {
    History h = histories_[channel];
    for (size_t i = channel; i < samples.size(); i += channels_) {
      const double x = samples[i];
      const double y = c.b0 * x + c.b1 * h.x1 + c.b2 * h.x2 - c.a1 * h.y1 - c.a2 * h.y2;
      // The history keeps the output before clipping, so the limit on the written sample does not
      // feed back into the filter.
      h = {x, h.x1, FlushTiny(y), h.y1};
      samples[i] = ClipSymmetric(y);
    }
    histories_[channel] = h;
  }
}

}  // namespace audio
