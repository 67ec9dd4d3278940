// Operations on whole planes: copies, interleaving, integral images, and the arithmetic of a
// look-ahead that propagates costs from picture to picture.
#pragma once

#include <array>
#include <span>

#include "h264/simd/uninstalled/plane_view.h"

namespace h264::uninstalled {

void CopyPlane(Destination dst, Source src, Size size);
// Swaps the two bytes of every 16-bit sample; the width counts bytes.
void CopyPlaneSwapped(Destination dst, Source src, Size size);
void CopyAligned(std::span<uint8_t> dst, const uint8_t* src);
void ClearAligned(std::span<uint8_t> bytes);

// In these the width counts pairs or pixels.
void InterleaveChromaBlock(Destination pairs, Source cb, Source cr, Size size);
// Also fills the rest of each row, up to the stride, with its last pair.
void InterleaveChromaPlane(Destination pairs, Source cb, Source cr, Size size);
void DeinterleaveChroma(Destination cb, Destination cr, Source pairs, Size size);
// Eight pairs a row, into rows of `pitch` bytes (16 or 32) with Cr in their second half.
void LoadChromaBlock(uint8_t* dst, int pitch, Source pairs, int height);
// Pixels of three or four bytes; a fourth is dropped.
void DeinterleavePixels(const std::array<Destination, 3>& planes, Source pixels, int pixel_bytes,
                        Size size);

// Sums wrap in 16 bits, which their differences undo.
using IntegralImage = PlaneView<uint16_t>;

// Makes the row at `image` from the one above it and the sums of `run` (4 or 8) source samples.
void IntegrateRow(IntegralImage image, const uint8_t* src, int count, int run);
// In place, on a row of an image of runs of 8: the sums of the 8x8 windows that start below it.
void IntegralWindows8(IntegralImage image, int count);
// The same from an image of runs of 4, and the sums of the 4x4 windows as well.
void IntegralWindows8And4(IntegralImage image, uint16_t* windows4x4, int count);

// Four half-size planes: in place, one source sample to the right, one down, and both. Reads one
// column and one row more than twice `size`.
void DownscaleFourPhases(const std::array<Destination, 4>& phases, Source src, Size size);

// The low bits of an inter cost are the cost; both top bits set mean prediction from two pictures.
inline constexpr uint16_t kInterCostMask = 0x3fff;

// How much of a block's worth its references inherit: the share that inter prediction saves, of
// what the block has inherited itself plus its own scaled intra cost.
int16_t PropagatedCost(uint16_t inherited, uint16_t intra_cost, uint16_t inter_cost,
                       uint16_t inverse_scale, float factor);

// The 2x2 blocks that a displaced block covers, and what each inherits, in raster order.
struct PropagationTarget {
  int column, row;
  std::array<int16_t, 4> amounts;
};
// The vector is in 1/32 of a block; `bi_weight` is in 1/64.
PropagationTarget PropagateAlongVector(int column, int row, int mv_x, int mv_y, int16_t amount,
                                       uint16_t inter_cost, int bi_weight);

// Signed 8.8 fixed point, truncated and saturated, with the high byte first.
void PackFixedPoint(std::span<const float> values, uint8_t* bytes);
void UnpackFixedPoint(const uint8_t* bytes, std::span<float> values);

}  // namespace h264::uninstalled
