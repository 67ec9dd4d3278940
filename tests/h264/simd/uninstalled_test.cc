// The kernels that no table installs, on inputs whose results can be worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "h264/simd/uninstalled/pixel_costs.h"
#include "h264/simd/uninstalled/plane_utilities.h"
#include "h264/simd/uninstalled/weighted_prediction.h"

namespace h264::uninstalled {
namespace {

using Values = std::vector<double>;

// Integers and ratios share one list type; 32-bit integers stay exact as doubles.
template <typename... T>
Values Of(T... values) {
  return {static_cast<double>(values)...};
}

// Planes of 32 columns: `ramp` is x + 8y, `flat` is 10, and `out` starts as zeros.
struct Planes {
  Planes() {
    // Values above 255 wrap: (31, 31) would be 279 and is stored as 23. A 16x16 block at the
    // origin stays clear of that, ending at 135.
    ForEachPosition({32, 32}, [&](int x, int y) { ramp(x, y) = x + 8 * y, flat(x, y) = 10; });
  }
  Values Row(int count, int y = 0) const { return Values(&out(0, y), &out(count, y)); }

  // The three destinations point into this array, so a copied Planes would still write to the
  // original; cases take it by reference.
  uint8_t bytes[3][32 * 32] = {};
  Destination ramp{bytes[0], 32}, flat{bytes[1], 32}, out{bytes[2], 32};
};

// The 8x8 window sum at the origin, and for runs of 4 the 4x4 one.
Values WindowSums(Source plane, int run) {
  // There is one row more than the window has: row 0 starts as the zero sum above the first
  // samples, and the window sums then replace it.
  uint16_t sums[9 * 8] = {}, small = 0;
  const IntegralImage image = {sums, 8};
  for (int y = 0; y < 8; ++y) IntegrateRow(image.At(0, y + 1), &plane(0, y), 8, run);
  run == 8 ? IntegralWindows8(image, 1) : IntegralWindows8And4(image, &small, 1);
  // `small` stays 0 for runs of 8, which is why that case expects a 0.
  return Of(sums[0], small);
}

struct Case {
  const char* name;
  Values (*run)(Planes&);
  Values expected;
};

// clang-format off
const Case kCases[] = {
    {"ssd", [](Planes& p) { return Of(BlockSsd(p.ramp, p.flat, {2, 2})); }, {100 + 81 + 4 + 1}},
    {"interleaved ssd", [](Planes& p) {
       // Samples alternate between two sums: 0 and 2 go to the first, 1 and 3 to the second.
       const auto ssds = InterleavedSsd(p.ramp, p.flat, {2, 1});
       return Of(ssds[0], ssds[1]);
     }, {100 + 64, 81 + 49}},
    {"moments", [](Planes& p) {
       // The ramp holds 0 to 63 once each in this block.
       const Moments moments = BlockMoments(p.ramp, {8, 8});
       return Of(moments.sum, moments.sum_of_squares);
     }, {2016, 85344}},
    {"sample variance", [](Planes& p) {
       // A plane against itself has no motion. The mean 67.5 and mean square 5937.5 are both
       // rounded down before the subtraction.
       const MotionAndTexture variances = SampleVariance16x16(p.ramp, p.ramp);
       return Of(variances.motion, variances.texture);
     }, {0, 5937 - 67 * 67}},
    {"chroma variance", [](Planes& p) {
       std::array<int32_t, 2> ssds;
       // Byte 16 belongs to the second block: one difference drops from 10 to 8, so its sum is
       // 638. The first block is uniform and adds no variance.
       p.out(16, 0) = 2;
       const int32_t variance = ChromaDifferenceVariance(p.flat.origin, p.out.origin, 8, ssds);
       return Of(variance, ssds[0], ssds[1]);
     }, {6364 - 638 * 638 / 64, 6400, 6364}},
    {"sum difference", [](Planes& p) { return Of(BlockSumDifference(p.flat, p.ramp, 8)); }, {1376}},
    {"ac energy", [](Planes& p) {
       // One sample raised by 4 puts a magnitude of 4 into each Hadamard coefficient; without the
       // DC, 15 remain in a 4x4 block and 63 in an 8x8.
       p.flat(3, 9) = 14;
       const AcEnergy energy = HadamardAcEnergy(p.flat, {8, 16});
       return Of(energy.of4x4, energy.of8x8);
     }, {15 * 4 / 2, 63 * 4 / 4}},
    {"intra 4x4", [](Planes& p) {
       for (int y = 0; y < 4; ++y) p.out(0, y + 1) = 10;
       // Modes 1 and 8 both predict 10 throughout from the left column. The single difference of 1
       // gives 16 coefficients of 1, halved to 8, and the penalties 5 and 3 decide for mode 8.
       p.flat(0, 0) = 11;
       const IntraChoice choice =
           SearchIntra4x4(p.flat, p.out.At(1, 1), Metric::kHadamard, {0, 5, 0, 0, 0, 0, 0, 0, 3});
       return Of(choice.mode, choice.cost, choice.costs[1], p.out(4, 4));
     }, {8, 8 + 3, 8 + 5, 10}},
    {"intra 8x8", [](Planes& p) {
       uint8_t edge[25];
       for (int i = 0; i < 25; ++i) edge[i] = 10 * i;
       // The edge rises evenly, so smoothing leaves it as it is and the diagonal mode 4 matches
       // exactly. Mode 0 is off by 10 * (y + 1) in row y, 2880 in all.
       ForEachPosition({8, 8}, [&](int x, int y) { p.flat(x, y) = edge[8 + x - y]; });
       const IntraChoice choice = SearchIntra8x8(p.flat, p.out, edge, Metric::kSad, {});
       return Of(choice.mode, choice.cost, choice.costs[0], p.out(0, 7));
     }, {4, 0, 2880, 10}},
    {"similarity", [](Planes& p) {
       const auto same = SimilarityStatistics(p.ramp, p.ramp);
       const auto dark = SimilarityStatistics(p.flat, p.out);
       // The second similarity is about 0.001, no larger than the tolerance, so its inverse is
       // compared.
       return Of(SimilarityOfWindows(same, same), 1 / SimilarityOfWindows(dark, dark));
     }, {1, (640 * 640 + 416) / 416.0}},
    {"candidate filter", [](Planes&) {
       uint16_t sums[32], indices[4];
       for (int i = 0; i < 32; ++i) sums[i] = i;
       const uint16_t targets[] = {2, 10, 18, 26}, costs[] = {0, 0, 5, 0};
       // Candidate i is off by 4 * |2 - i| plus its cost: 8, 4, 5 and 4. Those below 5 stay, so
       // reaching the limit already rules out candidate 2.
       const int count = FilterCandidates(targets, sums, 16, costs, 5, indices);
       return Of(count, indices[0], indices[1]);
     }, {2, 1, 3}},
    {"weighted average", [](Planes& p) {
       // The ramp weighs 16 of 64: sample 3 gives (48 + 480 + 32) >> 6 = 8. The fifth value lies
       // outside the width and stays 0.
       return WeightedAverage(p.out, p.ramp, p.flat, {4, 1}, 16), p.Row(5);
     }, {8, 8, 8, 8, 0}},
    {"explicit weight", [](Planes& p) {
       // Sample 2 gives ((3 * 2 + 1) >> 1) - 2 = 1; sample 0 would give -2 and is clamped.
       return ApplyWeight(p.out, p.ramp, {4, 1}, {3, 1, -2}), p.Row(4);
     }, {0, 0, 1, 3}},
    {"offset", [](Planes& p) { return AddOffset(p.out, p.ramp, {3, 1}, 254), p.Row(3); },
     {254, 255, 255}},
    {"interleaved chroma", [](Planes& p) {
       PrefetchSourceRows(p.ramp, p.flat, 7, true);
       PrefetchReferenceRows(p.ramp, 0);
       // The vector is in eighths: 12 is one and a half pairs, 2 a quarter row. The first value is
       // (2 + 4) / 2 + 8 / 4 = 5.
       return CompensateInterleavedChroma(p.out, p.out.At(2, 0), p.ramp, 12, 2, {2, 1}), p.Row(4);
     }, {5, 7, 6, 8}},
    {"copies", [](Planes& p) {
       CopyPlane(p.out, p.ramp, {4, 2});
       // The width counts bytes, so one pair per row is swapped: 8, 9 arrives as 9, 8.
       CopyPlaneSwapped(p.out.At(4, 0), p.ramp, {2, 2});
       CopyAligned({&p.out(6, 1), 1}, p.flat.origin);
       // Clearing comes last, since it wipes two of the bytes that CopyPlane wrote.
       return ClearAligned({&p.out(1, 1), 2}), p.Row(8, 1);
     }, {8, 0, 0, 11, 9, 8, 10, 0}},
    {"interleave", [](Planes& p) {
       // The last pair is repeated to fill the row's 6 bytes, and the seventh byte stays
       // untouched.
       return InterleaveChromaPlane({p.out.origin, 6}, p.ramp, p.flat, {2, 1}), p.Row(7);
     }, {0, 10, 1, 10, 1, 10, 0}},
    {"block load", [](Planes& p) {
       // Each row takes 16 bytes, 8 per plane, so byte 24 opens the second plane's second row.
       return LoadChromaBlock(p.out.origin, 16, p.ramp, 2), Of(p.out(7, 0), p.out(8, 0), p.out(24, 0));
     }, {14, 1, 9}},
    {"packed pixels", [](Planes& p) {
       // The fourth byte of each pixel is dropped.
       return DeinterleavePixels({p.out, p.out.At(2, 0), p.out.At(4, 0)}, p.ramp, 4, {2, 1}), p.Row(6);
     }, {0, 4, 1, 5, 2, 6}},
    {"integral of eights", [](Planes& p) { return WindowSums(p.ramp, 8); }, {2016, 0}},
    {"integral of fours", [](Planes& p) { return WindowSums(p.ramp, 4); }, {2016, 216}},
    {"four phases", [](Planes& p) {
       // The outputs average the 2x2 squares at (0, 0), (1, 0), (0, 1) and (1, 1); 4.5 rounds up
       // to 5.
       DownscaleFourPhases({p.out, p.out.At(1, 0), p.out.At(2, 0), p.out.At(3, 0)}, p.ramp, {1, 1});
       return p.Row(4);
     }, {5, 6, 13, 14}},
    {"propagated cost", [](Planes&) {
       // The first is (50 + 100 * 3 * 0.5) * (100 - 25) / 100 = 150, with 0xc000 left out of the
       // cost. The others cover a cost above the intra cost, an intra cost of zero, and the cap at
       // 32767.
       return Of(PropagatedCost(50, 100, 0xc000 + 25, 3, 0.5f), PropagatedCost(9, 10, 99, 1, 1),
                 PropagatedCost(9, 0, 0, 1, 1), PropagatedCost(65535, 9, 0, 1, 1));
     }, {150, 0, 0, 32767}},
    {"propagation target", [](Planes&) {
       // A block is 32 units: -24 is one block left plus 8, and 48 one down plus 16. Half of 320
       // is spread, so the first share is 160 * 24 * 16 / 1024 = 60.
       const auto [column, row, amounts] = PropagateAlongVector(5, 5, -24, 48, 320, 0xc000, 32);
       return Of(column, row, amounts[0], amounts[1], amounts[2], amounts[3]);
     }, {4, 6, 60, 20, 60, 20}},
    {"fixed point", [](Planes& p) {
       float values[] = {1.5f, -0.009f, 500};
       // Values have 8 fraction bits, high byte first: 1.5 is 384, stored as 1 and 128. 500 is too
       // large and saturates.
       PackFixedPoint(values, p.out.origin);
       UnpackFixedPoint(p.out.origin, values);
       return Of(p.out(0, 0), p.out(1, 0), values[1] * 256, values[2] * 256);
     }, {1, 128, -2, 32767}},
};
// clang-format on

TEST(H264UninstalledKernels, GiveTheResultsWorkedOutByHand) {
  for (const Case& c : kCases) {
    // Cases write to their planes, so each gets fresh ones.
    Planes planes;
    const Values actual = c.run(planes);
    // A list of another length must stop the test here, or the loop would read past the expected
    // values.
    ASSERT_EQ(actual.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_NEAR(actual[i], c.expected[i], 1e-3) << c.name << ", value " << i;
    }
  }
}

}  // namespace
}  // namespace h264::uninstalled
