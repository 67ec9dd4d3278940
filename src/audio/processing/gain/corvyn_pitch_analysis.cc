#include "audio/processing/gain/corvyn_pitch_analysis.h"

#include <bitset>
#include <cmath>
#include <numeric>
#include <optional>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/filters/all_pass.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr int kSubframes = 2;
constexpr int kMinLagMs = 2;
constexpr int kMaxLagMs = 18;

constexpr int kCoarseCandidates = 8;
constexpr float kMinCoarseCorrelation = 0.2f;
constexpr float kCoarseThreshold = 48497.f / 65536;  // Relative to the best lag.
constexpr float kCoarseNoisePerSample = 4000;

constexpr float kShortLagBias = 0.2f;
constexpr float kPreviousLagBias = 0.2f;
constexpr float kFlatContourBias = 0.05f;

// How far each subframe's lag lies from the frame's.
using Contour = std::array<int, kSubframes>;
constexpr Contour kContoursAt8kHz[] = {{0, 0}, {1, 0}, {0, 1}};
constexpr Contour kContoursAt16kHz[] = {{0, 0},  {0, 1},  {1, 0},  {-1, 1}, {1, -1}, {-1, 2},
                                        {2, -1}, {-2, 2}, {2, -2}, {-2, 3}, {3, -2}, {-3, 3}};
constexpr int kFineSearchRadius = 2;
constexpr int kMaxContourOffset = 3;

using LagsAt8kHz = std::bitset<8 * kMaxLagMs>;

// The sums that compare a segment with the one a lag earlier.
struct Match {
  float cross = 0;
  float energies = 0;

  Match operator+(const Match& other) const {
    return {cross + other.cross, energies + other.energies};
  }
  float Correlation(float noise = 1) const { return 2 * cross / (energies + noise); }
};

class Segment {
 public:
  Segment(std::span<const float> signal, size_t start, size_t length)
      : target_(signal.subspan(start, length)), energy_(Energy(target_)) {}

  Match At(int lag) const {
    const std::span<const float> earlier(target_.data() - lag, target_.size());
    return {Dot(target_, earlier), energy_ + Energy(earlier)};
  }

 private:
  std::span<const float> target_;
  float energy_;
};

// The last two sixths of a frame at any rate.
std::array<Segment, kSubframes> SubframesOf(std::span<const float> signal) {
  const size_t length = signal.size() / 6;
  return {Segment(signal, 4 * length, length), Segment(signal, 5 * length, length)};
}

LagsAt8kHz SearchAt4kHz(std::span<const float> signal) {
  constexpr int kMinLag = 4 * kMinLagMs;
  constexpr int kMaxLag = 4 * kMaxLagMs;
  const size_t length = signal.size() / 3;
  const Segment segment(signal, signal.size() - length, length);

  struct Candidate {
    float correlation;
    int lag;
  };
  std::array<Candidate, kMaxLag - kMinLag + 1> candidates;
  for (int lag = kMinLag; Candidate & candidate : candidates) {
    const float correlation =
        segment.At(lag).Correlation(kCoarseNoisePerSample * static_cast<float>(length));
    candidate = {correlation * (1 - static_cast<float>(lag) / 4096), lag};
    ++lag;
  }
  const auto best = std::span(candidates).first(kCoarseCandidates);
  std::ranges::partial_sort(candidates, candidates.begin() + kCoarseCandidates, std::greater(),
                            &Candidate::correlation);

  LagsAt8kHz lags;
  if (best[0].correlation < kMinCoarseCorrelation) return lags;
  for (const Candidate& candidate : best) {
    if (candidate.correlation <= kCoarseThreshold * best[0].correlation) break;
    for (int lag = 2 * candidate.lag - 1; lag <= 2 * candidate.lag + 1; ++lag) {
      if (lag >= 8 * kMinLagMs && lag < 8 * kMaxLagMs) lags.set(static_cast<size_t>(lag));
    }
  }
  return lags;
}

// What a lag loses for being long, and for being far from the previous frame's.
float LagPenalty(int lag_at_8khz, const Pitch& previous) {
  const float log_lag = std::log2(static_cast<float>(lag_at_8khz));
  float penalty = kShortLagBias * log_lag;
  if (previous.voiced()) {
    const float distance = Square(log_lag - std::log2(static_cast<float>(previous.lags[1] / 2)));
    penalty += kPreviousLagBias * previous.correlation * distance / (distance + 0.5f);
  }
  return penalty;
}

struct Winner {
  int lag;
  float correlation;  // The mean of the subframes.
};

std::optional<Winner> SearchAt8kHz(std::span<const float> signal, const LagsAt8kHz& lags,
                                   float threshold, const Pitch& previous) {
  const auto subframes = SubframesOf(signal);
  std::optional<Winner> winner;
  float best_score = -INFINITY;
  for (int lag = 0; lag < static_cast<int>(lags.size()); ++lag) {
    if (!lags[static_cast<size_t>(lag)]) continue;
    float correlation = 0;
    for (const Contour& contour : kContoursAt8kHz) {
      const float first = std::max(0.f, subframes[0].At(lag + contour[0]).Correlation());
      const float second = std::max(0.f, subframes[1].At(lag + contour[1]).Correlation());
      correlation = std::max(correlation, (first + second) / kSubframes);
    }
    const float score = correlation - LagPenalty(lag, previous);
    if (correlation > threshold && score > best_score) {
      best_score = score;
      winner = {lag, correlation};
    }
  }
  return winner;
}

Pitch SearchAt16kHz(std::span<const float> signal, const Winner& winner) {
  constexpr int kMinLag = 16 * kMinLagMs;
  constexpr int kMaxLag = 16 * kMaxLagMs - 1;
  constexpr int kReach = kFineSearchRadius + kMaxContourOffset;
  const int centre = std::clamp(2 * winner.lag, kMinLag, kMaxLag);

  const auto subframes = SubframesOf(signal);
  Match matches[kSubframes][2 * kReach + 1];
  for (int i = 0; i <= 2 * kReach; ++i) {
    matches[0][i] = subframes[0].At(centre - kReach + i);
    matches[1][i] = subframes[1].At(centre - kReach + i);
  }

  Pitch pitch = {.correlation = winner.correlation};
  float best_value = -1;
  const int last_lag = std::min(centre + kFineSearchRadius, kMaxLag);
  for (int lag = std::max(centre - kFineSearchRadius, kMinLag); lag <= last_lag; ++lag) {
    for (int j = 0; j < std::ssize(kContoursAt16kHz); ++j) {
      const int first = lag + kContoursAt16kHz[j][0];
      const int second = lag + kContoursAt16kHz[j][1];
      const Match match =
          matches[0][first - centre + kReach] + matches[1][second - centre + kReach];
      const float value =
          std::max(0.f, match.Correlation()) *
          (1 - kFlatContourBias * static_cast<float>(j) / static_cast<float>(centre));
      if (first > kMaxLag || value <= best_value) continue;
      best_value = value;
      pitch.contour = j;
      pitch.lags = {std::max(first, kMinLag), std::clamp(second, kMinLag, kMaxLag + 1)};
    }
  }
  return pitch;
}

}  // namespace

Pitch AnalyzePitch(std::span<const float, kPitchFrameLength> residual, float threshold,
                   const Pitch& previous) {
  NEXO_CHECK(threshold >= 0 && threshold <= 1);
  std::array<float, kPitchFrameLength / 2> at_8khz;
  std::array<float, kPitchFrameLength / 4> at_4khz;
  HalfBandSplitter().Split(residual, at_8khz);
  HalfBandSplitter().Split(at_8khz, at_4khz);
  std::adjacent_difference(at_4khz.begin(), at_4khz.end(), at_4khz.begin(),
                           std::plus());  // Low-pass.

  const auto winner = SearchAt8kHz(at_8khz, SearchAt4kHz(at_4khz), threshold, previous);
  return winner ? SearchAt16kHz(residual, *winner) : Pitch{};
}

}  // namespace corvyn_apm
