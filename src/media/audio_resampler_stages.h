#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio_resampler_tables.h"

// The filters that AudioResampler chains. Each takes and gives saturated 16-bit samples and keeps
// its memory from one block to the next.
namespace rtmedia::resampler {

using Samples = std::span<const int16_t>;

class Stage {
 public:
  virtual ~Stage() = default;
  // Replaces `output`. A stage without a ratio of its own makes it `core_length` samples long.
  virtual void Process(Samples input, size_t core_length, std::vector<int16_t>& output) = 0;
};

// A first-order all-pass section with a coefficient in Q16.
class AllPass {
 public:
  explicit AllPass(int32_t coefficient) : coefficient_(coefficient) {}

  int32_t Filter(int32_t x) {
    const auto d = static_cast<int32_t>((int64_t{x} - state_) * coefficient_ >> 16);
    const int32_t y = state_ + d;
    state_ = x + d;
    return y;
  }

 private:
  int32_t coefficient_;
  int32_t state_ = 0;
};

// Divides the rate by 2 or, after averaging pairs, by 4.
class AllPassDecimator final : public Stage {
 public:
  explicit AllPassDecimator(int factor) : factor_(factor) {}
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  const size_t factor_;
  AllPass earlier_{39809};
  AllPass later_{9872};
};

// Multiplies the rate by 2 or, repeating each sample, by 4.
class AllPassInterpolator final : public Stage {
 public:
  explicit AllPassInterpolator(int factor) : factor_(factor) {}
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  const size_t factor_;
  AllPass earlier_{8102};
  AllPass later_{36783};
};

// Doubles the rate with a steeper filter, for low rates whose images would be heard.
class HighQualityInterpolator final : public Stage {
 public:
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  std::array<AllPass, 2> earlier_ = {AllPass(4280), AllPass(33727)};
  std::array<AllPass, 2> later_ = {AllPass(16295), AllPass(54015)};
};

// Removes what would alias, at an unchanged rate.
class ArmaLowPass final : public Stage {
 public:
  explicit ArmaLowPass(const ArmaTable& table) : table_(table) {}
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  const ArmaTable& table_;
  std::array<std::array<int64_t, 2>, 2> states_ = {};
};

// Filters and lowers the rate by a ratio of small numbers.
class DownFir final : public Stage {
 public:
  explicit DownFir(const DownFirTable& table) : table_(table) {}
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  static constexpr size_t kHistory = 11;

  const DownFirTable& table_;
  std::vector<int32_t> window_ = std::vector<int32_t>(kHistory);  // The poles' output, in Q8.
};

// Reads sound that is already band-limited at any spacing.
class FractionalFir final : public Stage {
 public:
  void Process(Samples input, size_t core_length, std::vector<int16_t>& output) override;

 private:
  static constexpr size_t kHistory = 5;

  std::vector<int16_t> window_ = std::vector<int16_t>(kHistory);
};

}  // namespace rtmedia::resampler
