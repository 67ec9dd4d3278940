/*
 * Gathers evidence of howling from blocks of 20 ms: how low the level drops, how long that floor
 * has stayed high, and whether one part of the spectrum keeps winning. LevelFloor::Update must
 * come before UpdateLoudness for a block, since the second judges the floor that the first leaves.
 * PeakHistory works apart from both and remembers about three seconds of winning bands in bitsets.
 */
#include "audio/processing/howling/howling_cues.h"

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr int kBlockMs = 20;
constexpr int kBlocksForFloorRise = 40;
constexpr float kLoudFloorDb = -24;
constexpr int kMaxLoudMs = 50000;
constexpr int kLoudMsLostPerQuietBlock = 100;
constexpr int kLongLoudMs = 2000;
constexpr int kVeryLongLoudMs = 9000;
// Quiet for one, two and three times this forgets the loud time, long-loud and very-long-loud.
constexpr int kForgetMs = 3000;

// Out of 149 blocks, so about 1.8 of 3 seconds. A block marks at most one band, so two bands
// cannot both reach this.
constexpr size_t kMarksForPersistence = 91;
constexpr size_t kFirstMarkedBand = 2;  // The voice's fundamental lies below.
constexpr float kMinPeakRatio = 10;     // 10 dB
// -36 dB on the scale of the unnormalised spectrum.
constexpr float kMinPeakEnergy =
    2.5118864e-4f * (1 << 29) * Square(static_cast<float>(FingerprintExtractor::kFrameLength));

}  // namespace

float LevelFloor::Update(std::span<const int16_t> block) {
  const float level_db = meter_.Process(block).mean;
  lowest_since_db_ = std::min(lowest_since_db_, level_db);
  // The floor falls at once but rises only after 40 blocks, or 800 ms, in which nothing was lower:
  // from -50 dB, forty blocks at -20 dB lift it to -20.
  if (level_db < floor_db_ || ++blocks_since_ == kBlocksForFloorRise) {
    floor_db_ = lowest_since_db_;
    lowest_since_db_ = 0;
    blocks_since_ = 0;
  }
  return level_db;
}

void LevelFloor::UpdateLoudness() {
  if (floor_db_ > kLoudFloorDb) {
    loud_ms_ = std::min(loud_ms_ + kBlockMs, kMaxLoudMs);
    quiet_ms_ = 0;
  } else {
    loud_ms_ = quiet_ms_ >= kForgetMs ? 0 : std::max(loud_ms_ - kLoudMsLostPerQuietBlock, 0);
    if (quiet_ms_ >= 2 * kForgetMs) long_loud_ = false;
    if (quiet_ms_ >= 3 * kForgetMs) very_long_loud_ = false;
    quiet_ms_ = std::min(quiet_ms_ + kBlockMs, 3 * kForgetMs);
  }
  // Both flags latch. By the time a long quiet clears them above, the loud time is already 0, so
  // they are not set again here.
  long_loud_ |= loud_ms_ > kLongLoudMs;
  very_long_loud_ |= loud_ms_ > kVeryLongLoudMs;
}

bool PeakHistory::Update(
    std::span<const float, FingerprintExtractor::kFrameLength> power_spectrum) {
  constexpr size_t kBandWidth = FingerprintExtractor::kFrameLength / 2 / kBands;
  std::array<float, kBands> energies;
  size_t peak = 0;
  bool persistent = false;
  for (size_t band = 0; band < kBands; ++band) {
    energies[band] = Sum(power_spectrum.subspan(band * kBandWidth, kBandWidth));
    if (energies[band] >= energies[peak]) peak = band;
    persistent |= marks_[band].count() >= kMarksForPersistence;
    // Every band ages, so the ones that do not win this block get a 0.
    marks_[band] <<= 1;
  }
  const float others = (Sum(energies) - energies[peak]) / (kBands - 1);
  marks_[peak][0] = peak >= kFirstMarkedBand && energies[peak] > kMinPeakEnergy &&
                    energies[peak] > kMinPeakRatio * others;
  return persistent;
}

}  // namespace corvyn_apm
