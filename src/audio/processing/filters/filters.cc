/*
 * Runs FIR, IIR, cascaded and moving-average filters one sample at a time. SampleFilter picks the
 * kind at construction, keeps separate state for each channel where two are allowed, and turns the
 * float results back into 16-bit samples. State lasts across calls until Reset, which leaves the
 * coefficients alone.
 */
#include "audio/processing/filters/filters.h"

#include <cmath>
#include <numeric>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

// Smaller results become zero, so that a decaying filter comes to rest.
constexpr float kSilence = 1e-6f;
// Only unstable coefficients give more.
constexpr float kMaxSectionOutput = 1e10f;

// An FIR filter has no output history, and front() on an empty vector would be undefined.
void PushFront(std::vector<float>& line, float value) {
  if (line.empty()) return;
  std::shift_right(line.begin(), line.end(), 1);
  line.front() = value;
}

}  // namespace

DirectFormFilter::DirectFormFilter(std::span<const float> numerator,
                                   std::span<const float> denominator)
    : numerator_(numerator.begin(), numerator.end()), inputs_(numerator.size()) {
  // a[0] is dropped without dividing by it, so coefficients must come already normalized.
  if (!denominator.empty()) feedback_.assign(denominator.begin() + 1, denominator.end());
  outputs_.resize(feedback_.size());
}

void DirectFormFilter::Reset() {
  std::ranges::fill(inputs_, 0.f);
  std::ranges::fill(outputs_, 0.f);
}

float DirectFormFilter::operator()(float x) {
  PushFront(inputs_, x);
  // The new input is already in its line while y is not yet in the other, so numerator_[0] meets x
  // and feedback_[0], which is a[1], meets the previous output.
  float y = std::inner_product(inputs_.begin(), inputs_.end(), numerator_.begin(), 0.f) -
            std::inner_product(outputs_.begin(), outputs_.end(), feedback_.begin(), 0.f);
  if (std::abs(y) < kSilence) y = 0;
  PushFront(outputs_, y);
  return y;
}

SectionCascade::SectionCascade(std::span<const float> numerator, std::span<const float> denominator,
                               size_t order) {
  // Empty arrays pass too and give no sections; such a cascade returns its input unchanged.
  NEXO_CHECK(numerator.size() == denominator.size() && numerator.size() % (order + 1) == 0);
  for (size_t i = 0; i < numerator.size(); i += order + 1) {
    sections_.emplace_back(numerator.subspan(i, order + 1), denominator.subspan(i, order + 1));
  }
}

void SectionCascade::Reset() {
  for (DirectFormFilter& section : sections_) section.Reset();
}

float SectionCascade::operator()(float x) {
  for (DirectFormFilter& section : sections_) {
    x = section(x);
    // NaN fails this comparison as well, so it cannot travel on through the later sections.
    NEXO_CHECK(std::abs(x) <= kMaxSectionOutput);
  }
  return x;
}

SampleFilter::SampleFilter(const Config& config) : type_(config.type), channels_(config.channels) {
  NEXO_CHECK(channels_ == 1 || channels_ == 2);
  switch (type_) {
    case FilterType::kFir:
      // The prototype is copied for each channel, so the histories of left and right never mix.
      direct_forms_.assign(channels_, DirectFormFilter(config.numerator, {}));
      break;
    case FilterType::kIir:
      direct_forms_.assign(channels_, DirectFormFilter(config.numerator, config.denominator));
      break;
    case FilterType::kSections:
      NEXO_CHECK(config.section_order == 2 || config.section_order == 4);
      cascades_.assign(channels_,
                       SectionCascade(config.numerator, config.denominator, config.section_order));
      break;
    case FilterType::kMovingAverage:
      NEXO_CHECK(channels_ == 1 && config.window_length > 0);
      // Starts as zeros, which count as samples: with a length of 4, a steady 100 gives 25, 50, 75
      // and then 100.
      window_.resize(config.window_length);
      break;
  }
}

void SampleFilter::Reset() {
  for (DirectFormFilter& filter : direct_forms_) filter.Reset();
  for (SectionCascade& cascade : cascades_) cascade.Reset();
  std::ranges::fill(window_, int16_t{0});
  window_index_ = 0;
  window_sum_ = 0;
}

void SampleFilter::Process(std::span<const int16_t> in, std::span<int16_t> out) {
  NEXO_CHECK(out.size() >= in.size());
  // Every call starts at channel 0, so a stereo block must hold whole frames or the channels swap
  // in the next one. Each sample is read before its slot is written, which lets both spans be the
  // same.
  for (size_t i = 0; i < in.size(); ++i) out[i] = SaturateToInt16(Filter(i % channels_, in[i]));
}

float SampleFilter::Filter(size_t channel, int16_t sample) {
  if (type_ == FilterType::kMovingAverage) return MovingAverage(sample);
  if (type_ == FilterType::kSections) return cascades_[channel](sample);
  return direct_forms_[channel](sample);
}

float SampleFilter::MovingAverage(int16_t sample) {
  // The oldest sample leaves as the new one enters. The sum is an integer, so no rounding error
  // builds up over time.
  window_sum_ += sample - window_[window_index_];
  window_[window_index_] = sample;
  window_index_ = (window_index_ + 1) % window_.size();
  return static_cast<float>(window_sum_) * (1 / static_cast<float>(window_.size()));
}

}  // namespace corvyn_apm
