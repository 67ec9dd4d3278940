/*
 * Counts how long the canceller's output still resembles the far end. ProcessFar feeds the
 * estimator and sums active far time, CheckOutput compares the output as the near side and sums
 * leaking time, and Init must come first to set the rate that both durations use.
 */
#include "audio/processing/delay/leak_detector.h"

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr size_t kComparedFingerprints = 10;
constexpr float kLeakSimilarity = 0.69f;
constexpr int kAudibleSample = 600;

}  // namespace

void LeakDetector::Init(int rate) {
  estimator_.Init({.rate = rate,
                   .initial_length = kComparedFingerprints,
                   .quiet_length = kComparedFingerprints,
                   .match_length = kComparedFingerprints,
                   .tracking_similarity = 0.68f});
  estimator_.Reset();
  far_vad_ = LevelVad(1, rate, LevelVadPreset::kMinus56);
  leak_ms_ = far_active_ms_ = 0;
}

void LeakDetector::ProcessFar(std::span<const int16_t> far) {
  // Holds 160 samples, so longer frames do not fit. The level detector below gets the undithered
  // signal.
  Int16Band dithered;
  estimator_.ProcessFar(estimator_.Dither(far, dithered));
  if (far_vad_.Process(far)) far_active_ms_ += DurationMs(far);
}

bool LeakDetector::CheckOutput(std::span<const int16_t> output) {
  estimator_.ProcessNear(output);
  const bool leaks =
      PeakAbs(output) > kAudibleSample && estimator_.best_similarity() > kLeakSimilarity;
  if (leaks) leak_ms_ += DurationMs(output);
  return leaks;
}

double LeakDetector::DurationMs(std::span<const int16_t> samples) const {
  return 1000.0 * static_cast<double>(samples.size()) / estimator_.parameters().rate;
}

}  // namespace corvyn_apm
