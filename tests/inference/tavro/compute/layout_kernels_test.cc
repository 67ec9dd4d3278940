/*
 * Checks the conversions between planar or channel-last tensors and C4, where four channels sit
 * side by side per pixel, and a 32-bit transpose. The element-wise converters are tested first
 * against computed values, there and back. They then serve as the reference for the float
 * converters in the tables of the runnable processor levels. Buffers start from -7, so writes into
 * gaps between planes show up.
 */
#include "inference/tavro/compute/layout_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

// Planar value of channel c, pixel x.
template <typename T>
T valueAt(size_t c, size_t x) {
  // Starts at 1 so that no value equals the zero of a spare lane or the -7 marker. The largest in
  // these cases is 1 + 50 + 1 = 52, which still fits int8_t.
  return static_cast<T>(1 + c * 10 + x);
}

template <typename T>
void checkFamily() {
  // The cases cover a part-filled last block, a full one, a wider plane on the C4 side, a wider
  // one on the planar side, no pixels and no channels.
  const struct {
    size_t area, depth;
    int32_t srcPlane, dstPlane;
  } cases[] = {{3, 5, 3, 3}, {4, 4, 4, 4}, {2, 6, 2, 4}, {5, 3, 7, 5}, {0, 4, 0, 0}, {3, 0, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "area " << c.area << " depth " << c.depth << " planes "
                                    << c.srcPlane << "/" << c.dstPlane);
    const size_t blocks = (c.depth + 3) / 4;
    const T sentinel = static_cast<T>(-7);
    std::vector<T> planar(c.depth * c.srcPlane + 1, sentinel);
    for (size_t ch = 0; ch < c.depth; ++ch) {
      for (size_t x = 0; x < c.area; ++x) planar[ch * c.srcPlane + x] = valueAt<T>(ch, x);
    }
    std::vector<T> c4(blocks * c.dstPlane * 4 + 1, sentinel);
    const int32_t toC4[2] = {c.srcPlane, c.dstPlane};
    packC4Planar<T>(c4.data(), planar.data(), c.area, c.depth, toC4);
    for (size_t z = 0; z < blocks; ++z) {
      for (size_t x = 0; x < static_cast<size_t>(c.dstPlane); ++x) {
        for (size_t j = 0; j < 4; ++j) {
          const size_t ch = 4 * z + j;
          // With dstPlane 4, channel 5 of pixel 1 has z = 1 and j = 1, so it sits at 16 + 4 + 1 =
          // 21.
          const T got = c4[z * c.dstPlane * 4 + 4 * x + j];
          if (x >= c.area) {
            EXPECT_EQ(got, sentinel) << "the gap after a plane stays";
          } else {
            EXPECT_EQ(got, ch < c.depth ? valueAt<T>(ch, x) : T(0));
          }
        }
      }
    }

    // Channel-last into C4 gives the same planes.
    std::vector<T> channelLast(c.area * c.depth);
    for (size_t x = 0; x < c.area; ++x) {
      for (size_t ch = 0; ch < c.depth; ++ch) channelLast[x * c.depth + ch] = valueAt<T>(ch, x);
    }
    std::vector<T> c4FromLast(c4.size(), sentinel);
    packC4ChannelLast<T>(c4FromLast.data(), channelLast.data(), c.area, c.depth, toC4);
    EXPECT_EQ(c4FromLast, c4);

    // And back: spare lanes are never copied out.
    std::vector<T> planarBack(c.depth * c.srcPlane + 1, sentinel);
    // The two plane steps swap places because C4 is now the source.
    const int32_t fromC4[2] = {c.dstPlane, c.srcPlane};
    unpackC4Planar<T>(planarBack.data(), c4.data(), c.area, c.depth, fromC4);
    EXPECT_EQ(planarBack, planar);
    std::vector<T> lastBack(channelLast.size() + 1, sentinel);
    unpackC4ChannelLast<T>(lastBack.data(), c4.data(), c.area, c.depth, fromC4);
    EXPECT_EQ(std::vector<T>(lastBack.begin(), lastBack.end() - 1), channelLast);
    // The element past the end catches zeros from the spare lanes spilling over after the last
    // pixel.
    EXPECT_EQ(lastBack.back(), sentinel);
  }
}

TEST(LayoutKernels, ConvertPlanarAndChannelLastToC4AndBackForEveryWidth) {
  checkFamily<float>();
  checkFamily<int16_t>();
  checkFamily<int8_t>();
}

// The float converters of every level's table, which move four pixels at a time, equal the
// element-wise ones, the gaps after the planes included.
TEST(LayoutKernels, TableConvertersEqualTheElementConverters) {
  for (const KernelLevel level : kernel_testing::runnableLevels()) {
    const CoreFunctions table = kernel_testing::tableOf(level);
    for (const size_t depth : {size_t{3}, size_t{4}, size_t{9}}) {
      for (const size_t area : {size_t{7}, size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << " depth " << depth
                                        << " area " << area);
        // The two plane steps differ from each other and from the area, so a converter that mixes
        // them up gives a different result.
        const int32_t toC4[2] = {static_cast<int32_t>(area) + 2, static_cast<int32_t>(area) + 3};
        const int32_t fromC4[2] = {toC4[1], toC4[0]};
        const size_t blocks = (depth + 3) / 4;
        const auto planar = kernel_testing::randomFloats(depth * (area + 2), 5);
        std::vector<float> want(4 * blocks * (area + 3), -7.0f), got = want;
        packC4Planar<float>(want.data(), planar.data(), area, depth, toC4);
        table.packC4(got.data(), planar.data(), area, depth, toC4);
        EXPECT_EQ(got, want);
        std::vector<float> wantBack(planar.size(), -7.0f), gotBack = wantBack;
        unpackC4Planar<float>(wantBack.data(), want.data(), area, depth, fromC4);
        // Both unpackers read want, so a fault in the table's packC4 cannot show up again here.
        table.unpackC4(gotBack.data(), want.data(), area, depth, fromC4);
        EXPECT_EQ(gotBack, wantBack);
      }
    }
  }
}

TEST(LayoutKernels, Transpose32BitMovesRowsToColumns) {
  const int32_t src[6] = {1, 2, 3, 4, 5, 6};  // 3 rows of 2
  int32_t dst[6] = {};
  const int32_t dims[4] = {3, 2, 2, 3};
  // Row i, column j moves from i * 2 + j to j * 3 + i: the 5 at index 4 goes to index 2.
  transpose32Bit(dst, src, dims);
  EXPECT_EQ((std::vector<int32_t>(dst, dst + 6)), (std::vector<int32_t>{1, 3, 5, 2, 4, 6}));
}

}  // namespace
}  // namespace Tavro
