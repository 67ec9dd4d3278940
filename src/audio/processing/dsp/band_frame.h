#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/checks.h"

namespace corvyn_apm {

inline constexpr size_t kMaxBands = 3;
inline constexpr size_t kMaxBandLength = 160;
// The rate of every band once a signal is split.
inline constexpr int kBandRate = 16000;

// How 10 ms are divided. Band 0 holds 0 to 8 kHz, or the whole signal at 8000 Hz.
struct BandLayout {
  size_t bands = 1;
  size_t length = kMaxBandLength;  // Samples per band.

  size_t frame_length() const { return bands * length; }
  int band_rate() const { return static_cast<int>(length) * 100; }
  bool operator==(const BandLayout&) const = default;
};

// Empty unless `rate` is one of the processing rates.
constexpr std::optional<BandLayout> BandLayoutFor(int rate) {
  switch (rate) {
    case 8000:
      return BandLayout{1, 80};
    case 16000:
    case 32000:
    case 48000:
      return BandLayout{static_cast<size_t>(rate / kBandRate), kMaxBandLength};
    default:
      return std::nullopt;
  }
}

// The bands of one channel; the stages work on them in place.
template <typename T>
class BandFrame {
 public:
  BandFrame() = default;
  explicit BandFrame(BandLayout layout) : layout_(layout) {
    NEXO_CHECK(layout.bands >= 1 && layout.bands <= kMaxBands && layout.length <= kMaxBandLength);
  }

  BandLayout layout() const { return layout_; }
  size_t bands() const { return layout_.bands; }
  size_t length() const { return layout_.length; }

  std::span<T> operator[](size_t band) { return {samples_[band].data(), length()}; }
  std::span<const T> operator[](size_t band) const { return {samples_[band].data(), length()}; }

 private:
  BandLayout layout_;
  std::array<std::array<T, kMaxBandLength>, kMaxBands> samples_{};
};

using FloatBands = BandFrame<float>;
using Int16Bands = BandFrame<int16_t>;

// Room for one band.
using Int16Band = std::array<int16_t, kMaxBandLength>;
using FloatBand = std::array<float, kMaxBandLength>;

}  // namespace corvyn_apm
