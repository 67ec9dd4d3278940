/*
 * Checks that fusing two region copies, A to V and V to Out, into one copy from A to Out gives the
 * same elements. Two tests compare the fused offsets, sizes and strides with worked values. The
 * others run both copies through a plain loop, run the fused region through the same loop, and
 * compare the outputs, first on a few tricky cases and then on many random chains. Refusing to
 * fuse is an allowed answer, but the random test also demands that enough chains are accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// The raster's meaning of a region, as a plain loop.
void copyRegion(const Region& region, const std::vector<float>& from, std::vector<float>& to) {
  // The indexes are computed in 64 bits so that a bad region fails the bounds checks instead of
  // wrapping round to a valid index. A failed ASSERT returns from this function only: the caller
  // carries on with a partly filled `to`, though the test is already marked as failed.
  for (int i = 0; i < region.size[0]; ++i) {
    for (int j = 0; j < region.size[1]; ++j) {
      for (int k = 0; k < region.size[2]; ++k) {
        const int64_t s = int64_t{region.src.offset} + int64_t{i} * region.src.stride[0] +
                          int64_t{j} * region.src.stride[1] + int64_t{k} * region.src.stride[2];
        const int64_t d = int64_t{region.dst.offset} + int64_t{i} * region.dst.stride[0] +
                          int64_t{j} * region.dst.stride[1] + int64_t{k} * region.dst.stride[2];
        ASSERT_GE(s, 0);
        ASSERT_LT(s, static_cast<int64_t>(from.size()));
        ASSERT_GE(d, 0);
        ASSERT_LT(d, static_cast<int64_t>(to.size()));
        to[static_cast<size_t>(d)] = from[static_cast<size_t>(s)];
      }
    }
  }
}

Region region(std::array<int, 3> size, int srcOffset, std::array<int, 3> srcStride, int dstOffset,
              std::array<int, 3> dstStride) {
  Region r;
  std::copy(size.begin(), size.end(), r.size);
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  std::copy(srcStride.begin(), srcStride.end(), r.src.stride);
  std::copy(dstStride.begin(), dstStride.end(), r.dst.stride);
  return r;
}

bool sameRegion(const Region& a, const Region& b) {
  // Two null origins compare equal, so regions made by region() alone can be compared without
  // setting one.
  return a.origin == b.origin && a.src.offset == b.src.offset && a.dst.offset == b.dst.offset &&
         std::equal(a.size, a.size + 3, b.size) &&
         std::equal(a.src.stride, a.src.stride + 3, b.src.stride) &&
         std::equal(a.dst.stride, a.dst.stride + 3, b.dst.stride);
}

std::vector<float> counting(size_t n) {
  // Each value equals its own index, so a mismatch shows directly which element was read.
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), 0.0f);
  return values;
}

TEST(RegionFusion, TranslationShiftsTheConsumer) {
  Tensor origin(1);
  Region producer = region({1, 4, 6}, 10, {0, 6, 1}, 4, {0, 6, 1});
  producer.origin = &origin;
  // The producer moves elements from offset 10 to offset 4 with equal strides, so V index v holds
  // source index v + 6. The consumer starts one row and one column into that box, at 11, which
  // must become 17. Its own output strides stay as they were.
  Region consumer = region({1, 2, 3}, 4 + 6 + 1, {0, 6, 1}, 0, {0, 3, 1});
  ASSERT_TRUE(TensorUtils::fuseRegion(producer, consumer));
  EXPECT_EQ(consumer.origin, &origin);
  EXPECT_EQ(consumer.src.offset, 10 + 6 + 1);
  EXPECT_EQ(consumer.src.stride[1], 6);
  EXPECT_EQ(consumer.dst.stride[1], 3);
}

TEST(RegionFusion, WholeCopyOfATransposeReadsTheSourceDirectly) {
  // A is 4 x 6, row-major; the producer writes its transpose.
  Tensor a(1);
  Region producer = region({1, 6, 4}, 0, {0, 1, 6}, 0, {0, 4, 1});
  producer.origin = &a;
  // The consumer reads V as one run of 24, but V[4 * j + k] is A[j + 6 * k], which no single
  // stride over A can follow. The fused region therefore has to split the run into the producer's
  // 6 x 4 box, stepping 1 and 6 in A while the output still advances 4 and 1.
  Region consumer = region({1, 1, 24}, 0, {24, 24, 1}, 0, {24, 24, 1});
  ASSERT_TRUE(TensorUtils::fuseRegion(producer, consumer));
  EXPECT_EQ(consumer.origin, &a);
  EXPECT_EQ((std::array{consumer.size[0], consumer.size[1], consumer.size[2]}),
            (std::array{1, 6, 4}));
  EXPECT_EQ((std::array{consumer.src.stride[1], consumer.src.stride[2]}), (std::array{1, 6}));
  EXPECT_EQ((std::array{consumer.dst.stride[1], consumer.dst.stride[2]}), (std::array{4, 1}));
}

TEST(RegionFusion, NeverReadsWhatTheProducerDoesNotWrite) {
  const std::vector<float> a = counting(24);
  const Region transpose = region({1, 6, 4}, 0, {0, 1, 6}, 0, {0, 4, 1});
  const Region box = region({1, 2, 2}, 5, {0, 4, 1}, 5, {0, 4, 1});
  const struct {
    const char* what;
    Region producer;
    Region consumer;
    std::vector<float> expected;  // what the two copies give
  } cases[] = {
      // Four elements from offset 2 of the transpose run across the end of its inner axis.
      {"across a producer axis",
       transpose,
       region({1, 1, 4}, 2, {4, 4, 1}, 0, {4, 4, 1}),
       {12, 18, 1, 7}},
      // A 2 x 2 box written into the middle of a 4 x 4 zeroed tensor, read a row at a time.
      {"into the zero border",
       box,
       region({1, 1, 6}, 5, {6, 6, 1}, 0, {6, 6, 1}),
       {5, 6, 0, 0, 9, 10}},
      {"before the producer", box, region({1, 1, 2}, 4, {2, 2, 1}, 0, {2, 2, 1}), {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero here stands for the part of V that the producer leaves unwritten. The outputs start at
    // -1 instead, so an element that was never copied differs from a zero read from the border.
    std::vector<float> v(24, 0.0f);
    copyRegion(c.producer, a, v);
    std::vector<float> twice(c.expected.size(), -1.0f);
    copyRegion(c.consumer, v, twice);
    // Checks the expected values in the table itself before the fusion is judged by them.
    ASSERT_EQ(twice, c.expected);

    Region fused = c.consumer;
    // Fusing edits its second argument in place. A caller that gets false goes on using that
    // region, so a refusal must leave it exactly as it was.
    if (TensorUtils::fuseRegion(c.producer, fused)) {
      std::vector<float> once(c.expected.size(), -1.0f);
      copyRegion(fused, a, once);
      EXPECT_EQ(once, c.expected);
    } else {
      EXPECT_TRUE(sameRegion(fused, c.consumer));
    }
  }
}

// A box of a row-major tensor, sliced and with its axes permuted, as a region that reads the
// tensor and writes the box contiguously from `dstOffset` with row-major strides `dstExtents`.
struct Chain {
  // All draws share this one generator, so adding, removing or reordering a draw changes every
  // case after it.
  std::mt19937 random;

  // Gives 0 to n - 1, so n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

  // Three extents whose product is n.
  std::array<int, 3> factor(int n) {
    // The undivided rest stays in the last extent, which keeps the product at n. For n = 12,
    // drawing 2 leaves {2, 1, 6}, and then drawing 3 leaves {2, 3, 2}.
    std::array<int, 3> extents{1, 1, n};
    for (int axis = 0; axis < 2; ++axis) {
      std::vector<int> divisors;
      for (int d = 1; d <= extents[2]; ++d) {
        if (extents[2] % d == 0) divisors.push_back(d);
      }
      extents[axis] = divisors[static_cast<size_t>(below(static_cast<int>(divisors.size())))];
      extents[2] /= extents[axis];
    }
    return extents;
  }

  static std::array<int, 3> rowMajor(std::array<int, 3> extents) {
    return {extents[1] * extents[2], extents[2], 1};
  }

  // Reads a slice of `from` (row-major extents), permuted, into a box of `to` placed at `at`.
  Region sliceAndPermute(std::array<int, 3> from, std::array<int, 3> to, std::array<int, 3> at,
                         std::array<int, 3> lengths, std::array<int, 3> order) {
    const std::array<int, 3> fromStride = rowMajor(from);
    const std::array<int, 3> toStride = rowMajor(to);
    Region r;
    r.src.offset = 0;
    for (int axis = 0; axis < 3; ++axis) {
      // Each length must be between 1 and its extent in `from`; the + 1 lets the slice end exactly
      // at the last element. `lengths` is in the axis order of `from`, not in the permuted order.
      const int begin = below(from[axis] - lengths[axis] + 1);
      r.src.offset += begin * fromStride[axis];
    }
    r.dst.offset = at[0] * toStride[0] + at[1] * toStride[1] + at[2] * toStride[2];
    // Only the source strides are permuted; the destination is walked in its own row-major order.
    // Reading 2 x 3 x 4 whole with order {2, 0, 1} gives size {4, 2, 3} and source strides {1, 12,
    // 4}. The permuted box, placed at `at`, must fit inside `to`.
    for (int axis = 0; axis < 3; ++axis) {
      r.size[axis] = lengths[order[axis]];
      r.src.stride[axis] = fromStride[order[axis]];
      r.dst.stride[axis] = toStride[axis];
    }
    return r;
  }

  std::array<int, 3> permutation() {
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    return order;
  }

  std::array<int, 3> lengthsWithin(std::array<int, 3> extents) {
    return {1 + below(extents[0]), 1 + below(extents[1]), 1 + below(extents[2])};
  }
};

TEST(RegionFusion, RandomSliceReshapeTransposeChainsEqualTwoCopies) {
  Chain chain{std::mt19937(20261228)};
  int fused = 0;
  constexpr int kTrials = 20000;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    // The producer: a slice of A, permuted, written into a box of V with a zero border.
    const std::array<int, 3> aExtents{1 + chain.below(5), 1 + chain.below(6), 1 + chain.below(6)};
    const std::array<int, 3> lengths =
        chain.below(2) == 0 ? aExtents : chain.lengthsWithin(aExtents);
    const std::array<int, 3> order = chain.permutation();
    const std::array<int, 3> boxExtents{lengths[order[0]], lengths[order[1]], lengths[order[2]]};
    std::array<int, 3> vExtents = boxExtents;
    std::array<int, 3> at{0, 0, 0};
    // About a third of the trials make V one or two longer than the box along one axis. The box
    // may then sit at either end or between, so the unwritten border can come before it, after it
    // or both.
    if (chain.below(3) == 0) {
      const int axis = chain.below(3);
      vExtents[axis] += 1 + chain.below(2);
      at[axis] = chain.below(vExtents[axis] - boxExtents[axis] + 1);
    }
    const Region producer = chain.sliceAndPermute(aExtents, vExtents, at, lengths, order);

    // The consumer: V reshaped to three other extents, sliced and permuted into Out.
    const int vCount = vExtents[0] * vExtents[1] * vExtents[2];
    // The product is unchanged, so the view covers the same elements of V, border included.
    const std::array<int, 3> viewExtents = chain.factor(vCount);
    const std::array<int, 3> readLengths =
        chain.below(3) == 0 ? viewExtents : chain.lengthsWithin(viewExtents);
    const std::array<int, 3> readOrder =
        chain.below(2) == 0 ? std::array{0, 1, 2} : chain.permutation();
    const std::array<int, 3> outExtents{readLengths[readOrder[0]], readLengths[readOrder[1]],
                                        readLengths[readOrder[2]]};
    const Region consumer =
        chain.sliceAndPermute(viewExtents, outExtents, {0, 0, 0}, readLengths, readOrder);

    // The one extra value lies past the end of A. A fused region that reads it passes the bounds
    // check but yields a number the two copies cannot produce.
    const std::vector<float> a =
        counting(static_cast<size_t>(aExtents[0] * aExtents[1] * aExtents[2]) + 1);
    // No element of A is negative, so a border element read through V shows as -1, and a fused
    // region that covers it cannot match.
    std::vector<float> v(static_cast<size_t>(vCount), -1.0f);
    copyRegion(producer, a, v);
    const size_t outCount = static_cast<size_t>(outExtents[0] * outExtents[1] * outExtents[2]);
    std::vector<float> twice(outCount, -2.0f);
    copyRegion(consumer, v, twice);

    Region candidate = consumer;
    // A refused chain is skipped without a check, which is why the accepted ones are counted.
    if (!TensorUtils::fuseRegion(producer, candidate)) continue;
    ++fused;
    std::vector<float> once(outCount, -2.0f);
    copyRegion(candidate, a, once);
    ASSERT_EQ(once, twice);
  }
  // Most chains are plain enough to fuse; a fusion that is never tried proves nothing.
  RecordProperty("accepted_fusions", fused);
  EXPECT_GT(fused, kTrials / 4);
}

}  // namespace
}  // namespace Tavro
