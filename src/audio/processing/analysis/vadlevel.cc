#include "audio/processing/analysis/vadlevel.h"

#include <algorithm>

namespace corvyn_apm {
namespace {

constexpr float kAlwaysVoiceDb = -22;
// How far above the noise floor a frame must be to stay active, and to become active.
constexpr float kSustainMarginDb = 1.672f;
constexpr float kOnsetMarginDb = 8.7f - 0.35f;
constexpr float kQuietFloorDb = -42;
constexpr float kLowestThresholdDb = -50;
constexpr float kHighestThresholdDb = -15;
// The threshold at the start of the hangover; it returns to the normal one as that runs out.
constexpr float kHangoverThresholdDb = -54;

bool IsRising(const FrameLevels& levels) { return levels.second_half > levels.first_half; }

}  // namespace

LevelVad::LevelVad(size_t channels, int rate, LevelVadPreset preset)
    : noise_(channels, rate, static_cast<float>(preset)) {}

void LevelVad::Reset() {
  noise_.Reset();
  active_ = true;
  hangover_ = kHangoverFrames;
}

bool LevelVad::Process(std::span<const int16_t> samples) {
  const FrameLevels levels = noise_.Process(samples);
  const float threshold = Threshold(levels);
  active_ = levels.mean >= kAlwaysVoiceDb || levels.mean > threshold;
  hangover_ = active_ ? kHangoverFrames : std::max(hangover_ - 1, 0);
  return active_ || (hangover_ > 0 && HangoverHolds(levels, threshold));
}

float LevelVad::Threshold(const FrameLevels& levels) const {
  float threshold = noise_.noise_level_db() + (active_ ? kSustainMarginDb : kOnsetMarginDb);
  if (noise_.noise_level_db() < kQuietFloorDb) threshold += IsRising(levels) ? 0.7f : 0.9f;
  if (IsRising(levels)) threshold -= 0.37f;
  return std::clamp(threshold, kLowestThresholdDb, kHighestThresholdDb);
}

bool LevelVad::HangoverHolds(const FrameLevels& levels, float threshold) const {
  threshold += static_cast<float>(hangover_) * (kHangoverThresholdDb - threshold) / kHangoverFrames;
  if (IsRising(levels)) threshold -= 0.17f;
  if (levels.first_half + 0.35f < levels.second_half) threshold -= 0.67f;
  return levels.mean > threshold && levels.mean > noise_.noise_level_db() - 1;
}

}  // namespace corvyn_apm
