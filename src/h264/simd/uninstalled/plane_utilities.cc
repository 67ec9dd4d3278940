/*
 * Copies, interleaves and splits sample planes, forms window sums and half-size pictures, and
 * carries block costs along motion vectors. Nothing is allocated or kept between calls, so callers
 * provide each buffer, with the margins that some functions read. The window sums depend on order:
 * rows are integrated from the top down, and a row may become windows only once the lower rows it
 * is subtracted from are complete.
 */
#include "h264/simd/uninstalled/plane_utilities.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "h264/common/sample.h"

namespace h264::uninstalled {
namespace {

constexpr float kFixedPointOne = 256;

// Towards zero; not-a-number gives 0.
int16_t SaturateToInt16(float value) {
  // The clamp would pass not-a-number through, and converting that to an integer is undefined.
  return std::isnan(value) ? 0
                           : static_cast<int16_t>(std::clamp<float>(value, INT16_MIN, INT16_MAX));
}

}  // namespace

void CopyPlane(Destination dst, Source src, Size size) {
  for (int y = 0; y < size.height; ++y) std::copy_n(&src(0, y), size.width, &dst(0, y));
}

void CopyPlaneSwapped(Destination dst, Source src, Size size) {
  // x ^ 1 exchanges the samples of each pair, so the last column of an odd width reads src(width,
  // y).
  ForEachPosition(size, [=](int x, int y) { dst(x, y) = src(x ^ 1, y); });
}

void CopyAligned(std::span<uint8_t> dst, const uint8_t* src) {
  // Copying from the last byte down permits `dst` to overlap the source from above.
  std::copy_backward(src, src + dst.size(), dst.end());
}

void ClearAligned(std::span<uint8_t> bytes) { std::ranges::fill(bytes, 0); }

void InterleaveChromaBlock(Destination pairs, Source cb, Source cr, Size size) {
  ForEachPosition(size, [=](int x, int y) {
    pairs(2 * x, y) = cb(x, y);
    pairs(2 * x + 1, y) = cr(x, y);
  });
}

void InterleaveChromaPlane(Destination pairs, Source cb, Source cr, Size size) {
  InterleaveChromaBlock(pairs, cb, cr, size);
  for (int y = 0; y < size.height && size.width > 0; ++y) {
    // Repeats the last pair up to the stride: with 3 pairs and a stride of 10, bytes 6 to 9 repeat
    // bytes 4 and 5. An empty row has no pair to repeat, hence the width check.
    for (int x = 2 * size.width; x < pairs.stride; ++x) pairs(x, y) = pairs(x - 2, y);
  }
}

void DeinterleaveChroma(Destination cb, Destination cr, Source pairs, Size size) {
  ForEachPosition(size, [=](int x, int y) {
    cb(x, y) = pairs(2 * x, y);
    cr(x, y) = pairs(2 * x + 1, y);
  });
}

void LoadChromaBlock(uint8_t* dst, int pitch, Source pairs, int height) {
  DeinterleaveChroma({dst, pitch}, {dst + pitch / 2, pitch}, pairs, {8, height});
}

void DeinterleavePixels(const std::array<Destination, 3>& planes, Source pixels, int pixel_bytes,
                        Size size) {
  ForEachPosition(size, [&](int x, int y) {
    for (int i = 0; i < 3; ++i) planes[i](x, y) = pixels(pixel_bytes * x + i, y);
  });
}

void IntegrateRow(IntegralImage image, const uint8_t* src, int count, int run) {
  // Each entry adds the `run` samples from x on to the entry above, so the row above must be
  // filled and count + run - 1 samples readable.
  for (int x = 0; x < count; ++x)
    image(x, 0) = std::accumulate(src + x, src + x + run, image(x, -1));
}

void IntegralWindows8(IntegralImage image, int count) {
  // The difference covers the eight rows after this one. Row 8 must still hold running sums, so
  // rows are converted from the top down.
  for (int x = 0; x < count; ++x) image(x, 0) = image(x, 8) - image(x, 0);
}

void IntegralWindows8And4(IntegralImage image, uint16_t* windows4x4, int count) {
  for (int x = 0; x < count; ++x) {
    windows4x4[x] = image(x, 4) - image(x, 0);
    // Two windows 4 wide make one 8 wide. Ascending x matters, as image(x + 4, 0) must not have
    // been replaced yet.
    image(x, 0) = image(x, 8) - image(x, 0) + image(x + 4, 8) - image(x + 4, 0);
  }
}

void DownscaleFourPhases(const std::array<Destination, 4>& phases, Source src, Size size) {
  for (int phase = 0; phase < 4; ++phase) {
    ForEachPosition(size, [&](int x, int y) {
      // The phases start at (0, 0), (1, 0), (0, 1) and (1, 1); the odd ones read up to column 2 *
      // width and row 2 * height.
      const Source square = src.At(2 * x + phase % 2, 2 * y + phase / 2);
      phases[phase](x, y) = AverageSamples(AverageSamples(square(0, 0), square(0, 1)),
                                           AverageSamples(square(1, 0), square(1, 1)));
    });
  }
}

int16_t PropagatedCost(uint16_t inherited, uint16_t intra_cost, uint16_t inter_cost,
                       uint16_t inverse_scale, float factor) {
  // Avoids the division by zero below.
  if (intra_cost == 0) return 0;
  const float intra = intra_cost;
  // Capping the inter cost at the intra cost keeps the saving from going negative. With costs 200
  // and 50, three quarters of the amount is passed on.
  const float saved = intra - std::min<float>(inter_cost & kInterCostMask, intra);
  return SaturateToInt16(
      std::nearbyint((inherited + intra * inverse_scale * factor) * saved / intra));
}

PropagationTarget PropagateAlongVector(int column, int row, int mv_x, int mv_y, int16_t amount,
                                       uint16_t inter_cost, int bi_weight) {
  const bool from_two_pictures = (inter_cost | kInterCostMask) == UINT16_MAX;
  const int weighted = from_two_pictures ? (amount * bi_weight + 32) >> 6 : amount;
  // The vector counts 32nds of a block. Mask and arithmetic shift agree for negative values: -1 is
  // block -1 plus 31/32.
  const int x = mv_x & 31, y = mv_y & 31;
  // The four areas add up to 1024. An amount of 100 with mv_x = 40 and mv_y = 0 gives 75 to the
  // next column and 25 to the one after.
  const auto share = [=](int area) { return static_cast<int16_t>((weighted * area + 512) >> 10); };
  return {column + (mv_x >> 5),
          row + (mv_y >> 5),
          {share((32 - x) * (32 - y)), share(x * (32 - y)), share((32 - x) * y), share(x * y)}};
}

void PackFixedPoint(std::span<const float> values, uint8_t* bytes) {
  for (const float value : values) {
    // High byte first: 1.5 becomes 384, stored as 1 and 128.
    const int16_t fixed = SaturateToInt16(value * kFixedPointOne);
    *bytes++ = static_cast<uint8_t>(fixed >> 8);
    *bytes++ = static_cast<uint8_t>(fixed);
  }
}

void UnpackFixedPoint(const uint8_t* bytes, std::span<float> values) {
  for (float& value : values) {
    // The cast to 16 bits restores the sign: bytes 255 and 0 give -256, hence -1.
    value = static_cast<int16_t>(bytes[0] << 8 | bytes[1]) / kFixedPointOne;
    bytes += 2;
  }
}

}  // namespace h264::uninstalled
