/*
 * Reduces a frame to the energy of its low band, turns that into a coarse logarithmic level, and
 * scores the level against a long-term mean and deviation. The score is smoothed into `ratio_`,
 * which is returned. Filters and statistics carry over between calls, so frames must come in
 * order.
 */
#include "audio/processing/gain/activity_estimator.h"

#include <bit>
#include <cstdlib>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr size_t kFrameLengthAt8kHz = 80;
constexpr int32_t kMaxUpdates = 250;
constexpr int64_t kMaxRatio = 2 << 10;

}  // namespace

int32_t FixedPointSqrt(int32_t value) {
  if (value == 0) return 0;
  const int64_t magnitude = std::min<int64_t>(std::abs(int64_t{value}), INT32_MAX);
  // Moves the leading one to bit 30, so that x lies between 0.5 and 1. Zero has no leading one and
  // has returned already.
  const int shift = std::countl_zero(static_cast<uint32_t>(magnitude)) - 1;
  const int64_t top = std::min<int64_t>((magnitude << shift) + (1 << 15), INT32_MAX) >> 16;

  // With x = top / 2^15 and h = (x - 1) / 2, the series of sqrt(1 + 2h), all in Q15.
  const int64_t h = (top - (1 << 15)) >> 1;
  int64_t root = 28672;
  for (const int64_t coefficient : {-20480, 16384, -16384, 32768, 32768}) {
    root = coefficient + ((root * h) >> 15);
  }
  constexpr int64_t kSqrtHalf = 23170;
  // An even shift leaves a factor of sqrt(2) over: for 2^30 the shift is 0 and the series gives
  // about 23170, which becomes about 32768.
  if (shift % 2 == 0) root = (2 * root * kSqrtHalf) >> 15;
  return static_cast<int32_t>(root >> (shift / 2));
}

void ActivityEstimator::Statistics::UpdateDeviation() {
  // Both terms are in Q20, so the root is in Q10.
  deviation = FixedPointSqrt(mean_square * 4096 - mean * mean);
}

int ActivityEstimator::Process(std::span<const int16_t> frame) {
  // Energies from 2^16 up to 2^17 give 0, and each doubling adds 2048, which is 2 in Q10. Silence
  // gives -34.
  const int32_t level = (15 - std::countl_zero(LowBandEnergy(frame))) * 2048;
  UpdateStatistics(level);

  const int64_t excess = 3 * 4096 * SaturateToInt16(level - long_term_.mean);
  // A steady score settles at a twelfth of itself, as 52/64 of the old ratio is kept: one
  // deviation above the mean scores 12288 and tends to 1024. Without any deviation the ratio goes
  // to its upper limit.
  const int64_t score = long_term_.deviation != 0 ? excess / long_term_.deviation : INT32_MAX;
  ratio_ = static_cast<int32_t>(std::clamp((score + ratio_ * 52) >> 6, -kMaxRatio, kMaxRatio));
  return ratio_;
}

uint32_t ActivityEstimator::LowBandEnergy(std::span<const int16_t> frame) {
  constexpr int kShift = AllPassCascade::kShift;
  const auto at_8khz = [&](size_t i) -> int32_t {
    // Any length but 80 is read as 160 samples, averaged in pairs.
    return frame.size() == kFrameLengthAt8kHz ? frame[i] : (frame[2 * i] + frame[2 * i + 1]) >> 1;
  };
  int64_t energy = 0;
  for (size_t i = 0; i < kFrameLengthAt8kHz; i += 2) {
    const int32_t sum = even_(at_8khz(i) << kShift) + odd_(at_8khz(i + 1) << kShift);
    const int32_t at_4khz = SaturateToInt16((sum + (1 << kShift)) >> (kShift + 1));
    const int32_t filtered = at_4khz + high_pass_;
    // Leaves y[n] = x[n] - x[n-1] + 0.586 y[n-1], which removes a constant offset.
    high_pass_ = ((600 * filtered) >> 10) - at_4khz;
    energy += Square(int64_t{filtered}) / 64;
  }
  return static_cast<uint32_t>(std::min<int64_t>(energy, UINT32_MAX));
}

void ActivityEstimator::UpdateStatistics(int32_t level) {
  const int32_t square = Square(level) >> 12;
  short_term_.mean = (15 * short_term_.mean + level) >> 4;
  short_term_.mean_square = (15 * short_term_.mean_square + square) / 16;
  short_term_.UpdateDeviation();

  updates_ = std::min(updates_ + 1, kMaxUpdates);
  // A plain average at first, whose newest frame weighs 1/5 and then ever less. From 250 updates
  // on the weight stays at 1/251, so the mean can still follow changes.
  long_term_.mean = (long_term_.mean * updates_ + level) / (updates_ + 1);
  long_term_.mean_square = (long_term_.mean_square * updates_ + square) / (updates_ + 1);
  long_term_.UpdateDeviation();
}

}  // namespace corvyn_apm
