/*
 * Estimates for each bin the probability that it holds speech. Every block updates three features
 * of the spectrum: the mean likelihood ratio, the flatness and the difference from the spectrum of
 * pauses. Their distances from thresholds are weighted into one smoothed prior, which is then
 * combined with the likelihood ratio of each bin. Meanwhile histograms of the features fill up,
 * and at the end of each window Learn turns them into new thresholds and weights.
 */
#include "audio/processing/noise/speech_model.h"

#include <cmath>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

constexpr int kLearningWindow = 500;
constexpr int kMinPeakWeight = 150;
constexpr float kMinFlatnessPeak = 0.6f;
// A likelihood ratio that fluctuates less than this has seen only noise.
constexpr float kMinFluctuation = 0.05f;

// From 0 to 1; steeper on the side of the pauses.
float Indicator(float margin) { return (1 + std::tanh((margin < 0 ? 8.f : 4.f) * margin)) / 2; }

}  // namespace

void SpeechModel::Feature::Count() {
  const float bin = value / bin_width;
  // Checked as a float because converting one that is out of range is undefined. Values past the
  // last bin are dropped.
  if (bin >= 0 && bin < static_cast<float>(histogram.size())) ++histogram[static_cast<size_t>(bin)];
}

SpeechModel::Feature::Peak SpeechModel::Feature::FindPeak() const {
  size_t first = 0;
  size_t second = 1;
  for (size_t bin = 1; bin < histogram.size(); ++bin) {
    if (histogram[bin] > histogram[first]) {
      second = first;
      first = bin;
    } else if (histogram[bin] > histogram[second]) {
      second = bin;
    }
  }
  const bool neighbours = first + 1 == second || second + 1 == first;
  // Counts of 100 and 60 in adjacent bins merge into one peak of 160 at their border, which passes
  // kMinPeakWeight where neither would alone. An empty histogram yields weight 0.
  if (!neighbours || 2 * histogram[second] < histogram[first]) {
    return {BinCentre(first), histogram[first]};
  }
  return {(BinCentre(first) + BinCentre(second)) / 2, histogram[first] + histogram[second]};
}

SpeechModel::SpeechModel() : blocks_until_learning_(kLearningWindow) {
  log_likelihood_ratio_.fill(0.5f);
}

void SpeechModel::Update(const Block& block, std::span<float> probability) {
  if (block.index < kNsLongStartUp) {
    Smooth(normalization_energy_, block.energy, 1 / static_cast<float>(block.index + 1));
  }
  window_energy_ += block.energy;
  UpdateFlatness(block);
  UpdateDifference(block);
  UpdateLikelihoodRatio(block);
  // The block that ends the window is not counted, but the thresholds and weights learned here
  // already apply to it.
  if (--blocks_until_learning_ > 0) {
    for (Feature* feature : {&likelihood_ratio_, &flatness_, &difference_}) feature->Count();
  } else {
    Learn();
  }

  // Learn makes the weights add up to 1, which keeps the sum between 0 and 1. The flatness margin
  // is reversed because speech is less flat than noise.
  const float indicator =
      likelihood_ratio_.weight * Indicator(likelihood_ratio_.value - likelihood_ratio_.threshold) +
      flatness_.weight * Indicator(flatness_.threshold - flatness_.value) +
      difference_.weight * Indicator(difference_.value - difference_.threshold);
  Smooth(prior_, indicator, 0.1f);
  // The lower bound lets strong evidence in a bin still win: at 0.01 the odds against speech are
  // about 98, and a log ratio of 5 gives a probability of 0.6.
  prior_ = std::clamp(prior_, 0.01f, 1.f);

  const float odds_against = (1 - prior_) / (prior_ + kNsEpsilon);
  for (size_t k = 0; k < probability.size(); ++k) {
    // Beyond these bounds the probability is 0 or 1 anyway, and exp takes its slow path.
    const float log_ratio = std::clamp(log_likelihood_ratio_[k], -50.f, 50.f);
    probability[k] = 1 / (1 + odds_against * std::exp(-log_ratio));
  }
}

// The geometric mean over the arithmetic one.
void SpeechModel::UpdateFlatness(const Block& block) {
  const auto bins = static_cast<float>(block.magnitude.size());
  // Bin 0 is left out of both means. Equal magnitudes give about 1; a spectrum split evenly
  // between magnitudes 1 and 9 gives about 3 / 5.
  const float geometric = std::exp(Sum(block.log_magnitude.subspan(1)) / bins);
  Smooth(flatness_.value, geometric / (Sum(block.magnitude.subspan(1)) / bins), 0.3f);
}

// The variance of the spectrum that no scaling of the pause spectrum explains.
void SpeechModel::UpdateDifference(const Block& block) {
  const float mean = Mean(block.magnitude);
  const float pause_mean = Mean(block.pause_magnitude);
  float variance = 0, pause_variance = 0, covariance = 0;
  for (size_t k = 0; k < block.magnitude.size(); ++k) {
    const float deviation = block.magnitude[k] - mean;
    const float pause_deviation = block.pause_magnitude[k] - pause_mean;
    variance += Square(deviation);
    pause_variance += Square(pause_deviation);
    covariance += deviation * pause_deviation;
  }
  const auto bins = static_cast<float>(block.magnitude.size());
  // For a block at twice the pause spectrum, the variance is 4v and the covariance 2v, so 4v -
  // (2v)² / v leaves almost nothing.
  const float unexplained =
      variance / bins - Square(covariance / bins) / (pause_variance / bins + kNsEpsilon);
  Smooth(difference_.value, unexplained / (normalization_energy_ + kNsEpsilon), 0.3f);
}

void SpeechModel::UpdateLikelihoodRatio(const Block& block) {
  const auto log_ratios = std::span(log_likelihood_ratio_).first(block.magnitude.size());
  for (size_t k = 0; k < log_ratios.size(); ++k) {
    const float snr = 2 * block.prior_snr[k];
    // Adding 1 undoes the subtraction in the posterior ratio. With a prior ratio of 2 and a
    // posterior of 3, this is 4 * 4 / 5 - ln 5, about 1.6.
    const float log_ratio =
        (block.posterior_snr[k] + 1) * snr / (1 + snr + kNsEpsilon) - std::log(1 + snr);
    Smooth(log_ratios[k], log_ratio, 0.5f);
  }
  likelihood_ratio_.value = Mean(log_ratios);
}

// Returns whether the feature fluctuated enough for the window to have held speech.
bool SpeechModel::LearnLikelihoodThreshold() {
  float low_sum = 0, low_count = 0, sum = 0, squares = 0;
  for (size_t bin = 0; bin < likelihood_ratio_.histogram.size(); ++bin) {
    const float value = likelihood_ratio_.BinCentre(bin);
    const auto count = static_cast<float>(likelihood_ratio_.histogram[bin]);
    sum += count * value;
    squares += count * value * value;
    if (value > 1) continue;
    low_sum += count * value;
    low_count += count;
  }
  const float low_mean = low_count > 0 ? low_sum / low_count : 0;
  // A ratio that stays at 0.5 gives 0.25 - 0.5 * 0.5 = 0, so it does not fluctuate and the
  // threshold goes to its strictest value, 1.
  const bool fluctuates = (squares - low_mean * sum) / kLearningWindow >= kMinFluctuation;
  likelihood_ratio_.threshold = fluctuates ? std::clamp(1.2f * low_mean, 0.2f, 1.f) : 1;
  return fluctuates;
}

void SpeechModel::Learn() {
  const bool fluctuates = LearnLikelihoodThreshold();

  const Feature::Peak flat = flatness_.FindPeak();
  const bool use_flatness = flat.weight >= kMinPeakWeight && flat.position >= kMinFlatnessPeak;
  // A peak at 0.8 puts the threshold at 0.72. Without a usable peak the old threshold stays, but
  // the weight below becomes 0.
  if (use_flatness) flatness_.threshold = std::clamp(0.9f * flat.position, 0.1f, 0.95f);

  const Feature::Peak different = difference_.FindPeak();
  const bool use_difference = different.weight >= kMinPeakWeight && fluctuates;
  difference_.threshold = std::clamp(1.2f * different.position, 0.16f, 1.f);

  // The likelihood ratio always takes part, so the weight is 1, 1/2 or 1/3.
  const float weight = 1 / static_cast<float>(1 + use_flatness + use_difference);
  likelihood_ratio_.weight = weight;
  flatness_.weight = use_flatness ? weight : 0;
  difference_.weight = use_difference ? weight : 0;

  for (Feature* feature : {&likelihood_ratio_, &flatness_, &difference_}) feature->histogram = {};
  // Averages the old value with the mean energy of this window, so the scale of the difference
  // feature follows the loudness gradually.
  normalization_energy_ = (normalization_energy_ + window_energy_ / kLearningWindow) / 2;
  window_energy_ = 0;
  blocks_until_learning_ = kLearningWindow;
}

}  // namespace corvyn_apm
