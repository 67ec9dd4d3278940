#include "platform/yuv_range.h"

#include <algorithm>

namespace platform {
namespace {

constexpr int kFullSpan = 255;
constexpr int kLumaSpan = 219;
constexpr int kChromaSpan = 224;
constexpr int kVideoBlack = 16;
constexpr int kNeutral = 128;

// Arithmetic, because it vectorises and a table does not. Reads every `kStep`th sample of `from`
// from the first on and writes as many to `to`, which may be `from` when the step is 1.
template <int kFromOrigin, int kFromSpan, int kToOrigin, int kToSpan, int kStep = 1>
void Rescale(std::span<const uint8_t> from, uint8_t* to) {
  constexpr int kShift = 14;
  constexpr int16_t kGain = ((kToSpan << kShift) + kFromSpan / 2) / kFromSpan;
  const size_t count = (from.size() + kStep - 1) / kStep;
  for (size_t i = 0; i < count; ++i) {
    // One fractional bit survives the high half of the product, for rounding.
    const auto centred =
        static_cast<int16_t>((from[i * kStep] - kFromOrigin) * (1 << (17 - kShift)));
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

void ExpandToFullRange(std::span<const uint8_t> luma, std::span<const uint8_t> chroma,
                       std::span<uint8_t> to_luma, std::span<uint8_t> to_chroma) {
  Rescale<kVideoBlack, kLumaSpan, 0, kFullSpan>(luma, to_luma.first(luma.size()).data());
  Rescale<kNeutral, kChromaSpan, kNeutral, kFullSpan>(chroma,
                                                      to_chroma.first(chroma.size()).data());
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

void SplitToVideoRange(std::span<const uint8_t> chroma_pairs, std::span<uint8_t> to_u,
                       std::span<uint8_t> to_v) {
  constexpr int kPair = 2;
  const size_t pairs = chroma_pairs.size() / kPair;
  const std::span<const uint8_t> whole = chroma_pairs.first(pairs * kPair);
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan, kPair>(whole, to_u.first(pairs).data());
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan, kPair>(whole.subspan(1),
                                                             to_v.first(pairs).data());
}

}  // namespace platform
