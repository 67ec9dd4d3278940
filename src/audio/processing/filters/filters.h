// Plain time-domain filters. Each object keeps the state of one signal.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvyn_apm {

// y[i] = sum of b[j] x[i-j], less the sum from j = 1 of a[j] y[i-j]. a[0] counts as 1; without a
// denominator the filter is FIR.
class DirectFormFilter {
 public:
  DirectFormFilter(std::span<const float> numerator, std::span<const float> denominator);

  void Reset();
  float operator()(float x);

 private:
  std::vector<float> numerator_;
  std::vector<float> feedback_;  // The denominator from a[1].
  std::vector<float> inputs_;    // Newest first.
  std::vector<float> outputs_;
};

// Sections of one order, run one after the other.
class SectionCascade {
 public:
  SectionCascade() = default;
  // Both arrays hold order + 1 coefficients for each section.
  SectionCascade(std::span<const float> numerator, std::span<const float> denominator,
                 size_t order);

  void Reset();
  float operator()(float x);

 private:
  std::vector<DirectFormFilter> sections_;
};

enum class FilterType { kFir = -1, kIir = 0, kSections = 1, kMovingAverage = 2 };

// Any of the filter types on mono or interleaved stereo 16-bit samples.
class SampleFilter {
 public:
  struct Config {
    FilterType type = FilterType::kFir;
    std::span<const float> numerator;
    std::span<const float> denominator;
    size_t section_order = 2;  // 2 or 4.
    size_t window_length = 1;  // Of the moving average, which is mono only.
    size_t channels = 1;
  };

  explicit SampleFilter(const Config& config);

  void Reset();
  // Truncates toward zero and saturates. `out` may be `in`.
  void Process(std::span<const int16_t> in, std::span<int16_t> out);

 private:
  float Filter(size_t channel, int16_t sample);
  float MovingAverage(int16_t sample);

  FilterType type_;
  size_t channels_;
  std::vector<DirectFormFilter> direct_forms_;
  std::vector<SectionCascade> cascades_;
  std::vector<int16_t> window_;
  size_t window_index_ = 0;
  int window_sum_ = 0;
};

}  // namespace corvyn_apm
