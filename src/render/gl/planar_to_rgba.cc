#include "render/gl/planar_to_rgba.h"

#include <algorithm>

namespace avcore {
namespace {

// The program's matrix on chroma centred at 127.5 of 255, as a texture read gives it.
constexpr double kRedV = 1.4022;
constexpr double kGreenU = 0.343;
constexpr double kGreenV = 0.7145;
constexpr double kBlueU = 1.771;
// Weighed chroma is 16 times a sample, and the centre then 16 * 127.5.
constexpr int kWeighedCentre = 2040;
constexpr int kWeightSum = 16;
// Bits of fraction of the fixed-point sums.
constexpr int kFraction = 16;
constexpr int kHalf = 1 << (kFraction - 1);

constexpr int Coefficient(double value) {
  return static_cast<int>(value / kWeightSum * (1 << kFraction) + 0.5);
}
constexpr int kRv = Coefficient(kRedV);
constexpr int kGu = Coefficient(kGreenU);
constexpr int kGv = Coefficient(kGreenV);
constexpr int kBu = Coefficient(kBlueU);

uint8_t ToByte(int fixed) {
  return static_cast<uint8_t>(std::clamp((fixed + kHalf) >> kFraction, 0, 255));
}

// A chroma row at 3:1 between the nearer and the farther row of samples, one more sample held at
// each end, so that the horizontal weights need no test at the edges.
void WeighRows(const uint8_t* nearer, const uint8_t* farther, int samples, int16_t* out) {
  for (int i = 0; i < samples; ++i) {
    out[i + 1] = static_cast<int16_t>(3 * nearer[i] + farther[i]);
  }
  out[0] = out[1];
  out[samples + 1] = out[samples];
}

}  // namespace

void PlanarToRgba(const PlanarPicture& picture, bool bottom_row_first, std::span<uint8_t> rgba,
                  std::vector<int16_t>& scratch) {
  const int width = picture.width;
  const int height = picture.height;
  const int samples = width / 2;
  const int chroma_rows = height / 2;
  scratch.resize(2 * static_cast<size_t>(samples + 2));
  int16_t* const u_row = scratch.data();
  int16_t* const v_row = scratch.data() + samples + 2;
  for (int y = 0; y < height; ++y) {
    // The pixel's centre lies a quarter of a sample from its own row of samples, towards the
    // neighbour above for an even row and below for an odd one.
    const int own = y / 2;
    const int other = std::clamp(y % 2 == 0 ? own - 1 : own + 1, 0, chroma_rows - 1);
    WeighRows(picture.planes[1] + own * picture.strides[1],
              picture.planes[1] + other * picture.strides[1], samples, u_row);
    WeighRows(picture.planes[2] + own * picture.strides[2],
              picture.planes[2] + other * picture.strides[2], samples, v_row);
    const uint8_t* luma = picture.planes[0] + y * picture.strides[0];
    uint8_t* out =
        rgba.data() + static_cast<size_t>(bottom_row_first ? height - 1 - y : y) * width * 4;
    for (int x = 0; x < width; ++x) {
      // Sample x / 2 stands at index x / 2 + 1; its neighbour left for an even x, right for odd.
      const int at = x / 2 + 1;
      const int beside = x % 2 == 0 ? at - 1 : at + 1;
      const int u = 3 * u_row[at] + u_row[beside] - kWeighedCentre;
      const int v = 3 * v_row[at] + v_row[beside] - kWeighedCentre;
      const int l = luma[x] << kFraction;
      out[4 * x] = ToByte(l + kRv * v);
      out[4 * x + 1] = ToByte(l - kGu * u - kGv * v);
      out[4 * x + 2] = ToByte(l + kBu * u);
      out[4 * x + 3] = 255;
    }
  }
}

}  // namespace avcore
