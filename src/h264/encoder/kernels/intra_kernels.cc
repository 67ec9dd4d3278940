// The portable intra predictors (ITU-T H.264 clauses 8.3.1.2, 8.3.3 and 8.3.4).
#include <array>
#include <cstring>

#include "h264/common/intra_prediction.h"
#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

enum Neighbours { kNone = 0, kTop = 1, kLeft = 2, kBoth = kTop | kLeft };

// The rounded mean of `kCount` samples on each of the given sides; mid-grey without any.
template <int kCount>
uint8_t DcValue(const uint8_t* top, const uint8_t* left, int stride, Neighbours sides) {
  if (sides == kNone) return 128;
  unsigned sum = 0;
  for (int i = 0; i < kCount; ++i) {
    if (sides & kTop) sum += top[i];
    if (sides & kLeft) sum += left[i * stride];
  }
  const unsigned count = sides == kBoth ? 2 * kCount : kCount;
  return static_cast<uint8_t>((sum + count / 2) / count);
}

template <int kSize, Neighbours kSides>
void PredLumaDc(uint8_t* pred, const uint8_t* recon, int stride) {
  std::memset(pred, DcValue<kSize>(recon - stride, recon - 1, stride, kSides), kSize * kSize);
}

// Each quarter has a value of its own. Those off the diagonal prefer the side that they touch.
template <Neighbours kSides>
void PredChromaDc(uint8_t* pred, const uint8_t* recon, int stride) {
  for (int y = 0; y < 8; y += 4) {
    for (int x = 0; x < 8; x += 4) {
      const Neighbours sides = kSides != kBoth || x == y ? kSides : x > y ? kTop : kLeft;
      const uint8_t dc = DcValue<4>(recon - stride + x, recon + y * stride - 1, stride, sides);
      for (int row = y; row < y + 4; ++row) std::memset(pred + 8 * row + x, dc, 4);
    }
  }
}

// The neighbours of a 4x4 block as one line that runs up the left column (-4 to -1), through the
// corner (0) and along the top (1 to 8). Its ends are repeated.
class Edge4x4 {
 public:
  Edge4x4(const uint8_t* recon, int stride, bool with_left, int top_count) {
    if (with_left) {
      for (int y = 0; y < kCorner; ++y)
        samples_[kCorner - 1 - y] = recon[std::min(y, 3) * stride - 1];
    }
    if (top_count == 0) return;
    if (with_left) samples_[kCorner] = recon[-stride - 1];
    for (int x = 0; x < 9; ++x)
      samples_[kCorner + 1 + x] = recon[std::min(x, top_count - 1) - stride];
  }

  // Between `i` and `i + 1`.
  uint8_t TwoTap(int i) const { return AverageSamples(At(i), At(i + 1)); }
  // Around `i`.
  uint8_t ThreeTap(int i) const {
    return static_cast<uint8_t>((At(i - 1) + 2 * At(i) + At(i + 1) + 2) >> 2);
  }

 private:
  static constexpr int kCorner = 7;
  int At(int i) const { return samples_[kCorner + i]; }

  std::array<uint8_t, kCorner + 10> samples_ = {};
};

uint8_t DiagDownLeft(const Edge4x4& edge, int x, int y) { return edge.ThreeTap(x + y + 2); }

uint8_t DiagDownRight(const Edge4x4& edge, int x, int y) { return edge.ThreeTap(x - y); }

uint8_t VerticalRight(const Edge4x4& edge, int x, int y) {
  if (2 * x - y < -1) return edge.ThreeTap(1 - y);
  return y & 1 ? edge.ThreeTap(x - y / 2) : edge.TwoTap(x - y / 2);
}

uint8_t HorizontalDown(const Edge4x4& edge, int x, int y) {
  if (2 * y - x < -1) return edge.ThreeTap(x - 1);
  return x & 1 ? edge.ThreeTap(x / 2 - y) : edge.TwoTap(x / 2 - y - 1);
}

uint8_t VerticalLeft(const Edge4x4& edge, int x, int y) {
  return y & 1 ? edge.ThreeTap(x + y / 2 + 2) : edge.TwoTap(x + y / 2 + 1);
}

uint8_t HorizontalUp(const Edge4x4& edge, int x, int y) {
  return x & 1 ? edge.ThreeTap(-y - x / 2 - 2) : edge.TwoTap(-y - x / 2 - 2);
}

template <auto kSampleAt, bool kWithLeft, int kTopCount>
void PredI4Directional(uint8_t* pred, const uint8_t* recon, int stride) {
  const Edge4x4 edge(recon, stride, kWithLeft, kTopCount);
  for (int i = 0; i < 16; ++i) pred[i] = kSampleAt(edge, i & 3, i >> 2);
}

}  // namespace

void InitIntraKernels(SZuziFuncPtrList& table) {
  table.pfPredI16[kI16Vertical] = IntraPredVertical<16>;
  table.pfPredI16[kI16Horizontal] = IntraPredHorizontal<16>;
  table.pfPredI16[kI16Dc] = PredLumaDc<16, kBoth>;
  table.pfPredI16[kI16Plane] = IntraPredPlane<16>;
  table.pfPredI16[kI16DcLeft] = PredLumaDc<16, kLeft>;
  table.pfPredI16[kI16DcTop] = PredLumaDc<16, kTop>;
  table.pfPredI16[kI16Dc128] = PredLumaDc<16, kNone>;

  table.pfPredI4[kI4Vertical] = IntraPredVertical<4>;
  table.pfPredI4[kI4Horizontal] = IntraPredHorizontal<4>;
  table.pfPredI4[kI4Dc] = PredLumaDc<4, kBoth>;
  table.pfPredI4[kI4DiagDownLeft] = PredI4Directional<DiagDownLeft, false, 8>;
  table.pfPredI4[kI4DiagDownRight] = PredI4Directional<DiagDownRight, true, 4>;
  table.pfPredI4[kI4VerticalRight] = PredI4Directional<VerticalRight, true, 4>;
  table.pfPredI4[kI4HorizontalDown] = PredI4Directional<HorizontalDown, true, 4>;
  table.pfPredI4[kI4VerticalLeft] = PredI4Directional<VerticalLeft, false, 8>;
  table.pfPredI4[kI4HorizontalUp] = PredI4Directional<HorizontalUp, true, 0>;
  table.pfPredI4[kI4DcLeft] = PredLumaDc<4, kLeft>;
  table.pfPredI4[kI4DcTop] = PredLumaDc<4, kTop>;
  table.pfPredI4[kI4Dc128] = PredLumaDc<4, kNone>;
  table.pfPredI4[kI4DiagDownLeftNoTopRight] = PredI4Directional<DiagDownLeft, false, 4>;
  table.pfPredI4[kI4VerticalLeftNoTopRight] = PredI4Directional<VerticalLeft, false, 4>;

  table.pfPredChroma[kChromaDc] = PredChromaDc<kBoth>;
  table.pfPredChroma[kChromaHorizontal] = IntraPredHorizontal<8>;
  table.pfPredChroma[kChromaVertical] = IntraPredVertical<8>;
  table.pfPredChroma[kChromaPlane] = IntraPredPlane<8>;
  table.pfPredChroma[kChromaDcLeft] = PredChromaDc<kLeft>;
  table.pfPredChroma[kChromaDcTop] = PredChromaDc<kTop>;
  table.pfPredChroma[kChromaDc128] = PredChromaDc<kNone>;
}

}  // namespace h264
