/*
 * Resamples the signal to 24 kHz, has the network score each full window, and derives the music
 * flags from the recent scores. Process may finish no window or several in a call, but decides
 * once, at its end.
 */
#include "audio/processing/analysis/music_detector.h"

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr float kMusicThreshold = 0.65f;
constexpr int kHangoverCalls = 299;

}  // namespace

CorvynMusicDetector::CorvynMusicDetector(MusicNetworkMode mode)
    : mode_(mode), network_(MusicWeightsFor(mode)) {
  // Zeros take the place of the overlap that an earlier window would have left, so the first
  // analysis waits for only kWindowLength new samples, like the later ones.
  input_.PutZeros(TonalityAnalysis::kStretchLength - TonalityAnalysis::kWindowLength);
}

MusicDecision CorvynMusicDetector::Process(std::span<const int16_t> samples) {
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    Append(samples[i], samples[i + 1]);
    if (input_.free_space() == 0) AnalyzeWindow();
  }
  return Decide();
}

// Two samples at 16 kHz become six at 48 kHz, and those three at 24 kHz.
void CorvynMusicDetector::Append(int16_t first, int16_t second) {
  const float a = first / kFullScale;
  const float b = second / kFullScale;
  std::array<float, 3> decimated;
  decimator_.Split(std::array{a, a, a, b, b, b}, decimated);
  input_.Put(decimated);
}

void CorvynMusicDetector::AnalyzeWindow() {
  const auto features =
      analysis_.Analyze(input_.contents().first<TonalityAnalysis::kStretchLength>());
  input_.Drop(TonalityAnalysis::kWindowLength);
  // A window that could not be analysed counts as 0, and the network's state stays as it was.
  PushBack(probabilities_, features ? network_.Step(*features) : 0.f);
  windows_ = std::min(windows_ + 1, kAveragedWindows);
}

MusicDecision CorvynMusicDetector::Decide() {
  const bool music_now = mode_ == MusicNetworkMode::kNoiseSuppressor && windows_ > 0 &&
                         Mean(std::span(probabilities_).last(windows_)) > kMusicThreshold;
  // After the last call with music the count is 299. It reaches 0 on the 299th call without, so
  // the flag outlasts the music by 298 calls.
  hangover_ = music_now ? kHangoverCalls : std::max(hangover_ - 1, 0);
  return {
      .probability = probabilities_.back(), .music_now = music_now, .music_held = hangover_ > 0};
}

}  // namespace corvyn_apm
