#include "platform/yuv_range.h"

#include <algorithm>

namespace platform {
namespace {

constexpr int kFullSpan = 255;
constexpr int kLumaSpan = 219;
constexpr int kChromaSpan = 224;
constexpr int kVideoBlack = 16;
constexpr int kNeutral = 128;

// Arithmetic, because it vectorises and a table does not.
// `to` may be `from`.
template <int kFromOrigin, int kFromSpan, int kToOrigin, int kToSpan>
void Rescale(std::span<const uint8_t> from, uint8_t* to) {
  constexpr int kShift = 14;
  constexpr int16_t kGain = ((kToSpan << kShift) + kFromSpan / 2) / kFromSpan;
  for (size_t i = 0; i < from.size(); ++i) {
    // One fractional bit survives the high half of the product, for rounding.
    const auto centred = static_cast<int16_t>((from[i] - kFromOrigin) * (1 << (17 - kShift)));
    const auto doubled = static_cast<int16_t>((centred * kGain) >> 16);
    const auto scaled = static_cast<int16_t>(((doubled + 1) >> 1) + kToOrigin);
    to[i] = static_cast<uint8_t>(std::clamp<int16_t>(scaled, 0, kFullSpan));
  }
}

template <int kFromOrigin, int kFromSpan, int kToOrigin, int kToSpan>
void Rescale(std::span<uint8_t> samples) {
  Rescale<kFromOrigin, kFromSpan, kToOrigin, kToSpan>(samples, samples.data());
}

}  // namespace

void ExpandToFullRange(std::span<uint8_t> luma, std::span<uint8_t> chroma) {
  Rescale<kVideoBlack, kLumaSpan, 0, kFullSpan>(luma);
  Rescale<kNeutral, kChromaSpan, kNeutral, kFullSpan>(chroma);
}

void CompressToVideoRange(std::span<uint8_t> luma, std::span<uint8_t> chroma) {
  Rescale<0, kFullSpan, kVideoBlack, kLumaSpan>(luma);
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan>(chroma);
}

void CompressToVideoRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                          std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma) {
  Rescale<0, kFullSpan, kVideoBlack, kLumaSpan>(luma, to_luma.first(luma.size()).data());
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan>(chroma,
                                                      to_chroma.first(chroma.size()).data());
}

}  // namespace platform
