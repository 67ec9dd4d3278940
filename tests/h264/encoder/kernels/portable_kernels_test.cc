// The portable kernels against the equations of ITU-T H.264 written out naively, and against values
// worked out by hand. Whole streams are judged by an independent decoder elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "h264/common/distortion.h"
#include "h264/common/expand_picture.h"
#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/kernels.h"

namespace h264 {
namespace {

int Clip(int value) { return std::clamp(value, 0, 255); }

// Noise, with room for a full border around 16x16 samples.
struct Plane {
  static constexpr int kStride = 16 + 2 * kLumaBorder;

  // The same seed gives the same samples, so a test can build a second plane to learn what a
  // sample was before a kernel changed it.
  explicit Plane(int seed) : bytes(kStride * kStride) {
    std::mt19937 random(seed);
    for (uint8_t& sample : bytes) sample = static_cast<uint8_t>(random());
  }
  // Coordinates may be negative: they count from the first sample inside the border and reach
  // kLumaBorder samples beyond the 16x16 block on each side.
  uint8_t& operator()(int x, int y) { return bytes[(y + kLumaBorder) * kStride + x + kLumaBorder]; }
  uint8_t* origin() { return &(*this)(0, 0); }

  std::vector<uint8_t> bytes;
};
constexpr int kStride = Plane::kStride;

class H264Kernels : public testing::Test {
 protected:
  H264Kernels() { InitKernelTable(k, 0, true); }

  SZuziFuncPtrList k;
  Plane a{1}, b{2};
};

// The sample at (x, y) in half samples.
int HalfSample(Plane& plane, int x, int y) {
  // An even coordinate takes the centre sample times 32, an odd one the six-tap filter, whose taps
  // also sum to 32. Every position therefore has a gain of 1024, and one rounding by 512 and a
  // shift by 10 serves them all. The two-dimensional case is not rounded in between, as the
  // standard demands.
  constexpr int kTaps[2][6] = {{0, 0, 32, 0, 0, 0}, {1, -5, 20, 20, -5, 1}};
  int sum = 0;
  for (int i = 0; i < 36; ++i) {
    sum += kTaps[x & 1][i % 6] * kTaps[y & 1][i / 6] *
           plane((x >> 1) + i % 6 - 2, (y >> 1) + i / 6 - 2);
  }
  return Clip((sum + 512) >> 10);
}

// The mean of the two nearest half samples; on a diagonal, of the two that are half in one
// direction.
int QuarterSample(Plane& plane, int x, int y) {
  int x0 = x >> 1, x1 = (x + 1) >> 1;
  const int y0 = y >> 1, y1 = (y + 1) >> 1;
  // When both coordinates are odd, the two ends must be half samples in one direction. An even x0
  // + y0 means a whole sample or a centre, so the other diagonal is taken: (1, 1) starts with (0,
  // 0) and (1, 1) and becomes (1, 0) and (0, 1). For even coordinates both ends coincide and the
  // mean changes nothing.
  if (x & y & 1 && (x0 + y0) % 2 == 0) std::swap(x0, x1);
  return (HalfSample(plane, x0, y0) + HalfSample(plane, x1, y1) + 1) >> 1;
}

TEST_F(H264Kernels, LumaPredictionFollowsTheStandardDirectlyAndFromPlanes) {
  Plane h(0), v(0), c(0);
  int16_t scratch[32 + 5];
  // The planes are built from -8 to 23 in both directions, which leaves a margin around the 16x4
  // block for vectors of up to one sample. Six taps need 32 + 5 inputs for 32 results, hence the
  // size of the scratch row.
  k.pfBuildHalfPelPlanes(&h(-8, -8), &v(-8, -8), &c(-8, -8), &a(-8, -8), kStride, 32, 32, scratch);
  const uint8_t* planes[] = {a.origin(), h.origin(), v.origin(), c.origin()};
  for (int mv_y = -4; mv_y < 4; ++mv_y) {
    for (int mv_x = -4; mv_x < 4; ++mv_x) {
      std::array<uint8_t, 64> expected, direct, from_planes;
      for (int i = 0; i < 64; ++i)
        expected[i] = QuarterSample(a, i % 16 * 4 + mv_x, i / 16 * 4 + mv_y);
      // The direct kernel gets a pointer already moved by the whole samples and takes just the
      // fraction from the vector: -3 moves it by -1 and leaves 1. The kernel on planes gets
      // unmoved origins and applies the whole vector itself.
      k.pfLumaCompensate(&a(mv_x >> 2, mv_y >> 2), kStride, direct.data(), 16, mv_x, mv_y, 16, 4);
      k.pfLumaPredFromPlanes(from_planes.data(), 16, planes, kStride, mv_x, mv_y, 16, 4);
      ASSERT_EQ(direct, expected) << mv_x << ", " << mv_y;
      ASSERT_EQ(from_planes, expected) << mv_x << ", " << mv_y;
    }
  }
}

TEST_F(H264Kernels, ChromaPredictionIsBilinear) {
  for (int fraction = 0; fraction < 64; ++fraction) {
    const int x = fraction % 8, y = fraction / 8;
    uint8_t block[4];
    // Adding or subtracting 8 keeps the low three bits, so the kernel must ignore the whole part
    // of the vector. Sample 3 of the 2x2 block is the one at (1, 1), which also shows that the
    // strides are honoured.
    k.pfChromaCompensate(a.origin(), kStride, block, 2, x - 8, y + 8, 2, 2);
    EXPECT_EQ(block[3], ((8 - x) * (8 - y) * a(1, 1) + x * (8 - y) * a(2, 1) +
                         (8 - x) * y * a(1, 2) + x * y * a(2, 2) + 32) >>
                            6);
  }
}

TEST_F(H264Kernels, BordersRepeatTheNearestSample) {
  Plane cr(3), before = a;
  uint8_t* const planes[] = {a.origin(), b.origin(), cr.origin()};
  const int strides[] = {kStride, kStride, kStride};
  ExpandReferencePicture(planes, 16, 16, strides, k);
  for (int y = -32; y < 48; ++y) {
    for (int x = -32; x < 48; ++x) {
      ASSERT_EQ(a(x, y), before(std::clamp(x, 0, 15), std::clamp(y, 0, 15)));
    }
  }
  // Chroma is 8x8 here with a border of 16, so 23 is the last column filled and 24 must still hold
  // the noise of seed 3.
  EXPECT_EQ(cr(23, 23), cr(7, 7));
  EXPECT_EQ(cr(24, 23), Plane(3)(24, 23));
}

TEST_F(H264Kernels, HadamardCostsEqualTheMatrixProducts) {
  const auto magnitudes = [&](int size) {
    int sum = 0;
    for (int v = 0; v < 16; ++v) {
      for (int u = 0; u < 16; ++u) {
        int coefficient = 0;
        for (int i = 0; i < size * size; ++i) {
          const int x = u - u % size + i % size, y = v - v % size + i / size;
          // The sign of a Hadamard term is the parity of the bits that frequency and position
          // share. The shift by 4 keeps the horizontal bits apart from the vertical ones, so that
          // popcount counts both. Coefficient order is irrelevant, since magnitudes are summed.
          const unsigned sign_bits = (u & i % size) << 4 | (v & i / size);
          coefficient += (std::popcount(sign_bits) % 2 ? -1 : 1) * (a(x, y) - b(x, y));
        }
        sum += std::abs(coefficient);
      }
    }
    return sum;
  };
  EXPECT_EQ(k.pfBlockSatd[kBlock16x16](a.origin(), kStride, b.origin(), kStride),
            magnitudes(4) / 2);
  EXPECT_EQ(k.pfBlockSa8d16x16(a.origin(), kStride, b.origin(), kStride), (magnitudes(8) + 2) / 4);
}

TEST_F(H264Kernels, SplitMeasuresKeepTheirOrder) {
  b = a;
  // Flipping bit 2 changes the sample by exactly 4 whatever its value, a squared error of 16. It
  // lies in the 4x4 block at column 1, row 1, which is entry 3 when blocks are ordered within
  // their 8x8 quarter, but would be 5 in raster order. Over 256 samples that gives 60.172 dB.
  b(5, 6) ^= 4;
  std::array<int32_t, 16> ssds;
  k.pfSsd16x16By4x4(a.origin(), kStride, b.origin(), kStride, ssds.data());
  EXPECT_EQ(ssds, (std::array<int32_t, 16>{0, 0, 0, 16}));
  EXPECT_NEAR(ZuziPicturePsnr(a.origin(), kStride, b.origin(), kStride, 16, 16), 60.172, 0.001);
  EXPECT_EQ(ZuziPicturePsnr(a.origin(), kStride, a.origin(), kStride, 16, 16), 99.99f);
  EXPECT_EQ(ZuziPicturePsnr(nullptr, kStride, a.origin(), kStride, 0, 0), -1.0f);

  // Each centre is shifted so that one neighbour falls on the origin and matches exactly. This
  // fixes the order of the four results: above, below, left, right.
  const uint8_t* centres[] = {&a(0, 1), &a(0, -1), &a(1, 0), &a(-1, 0)};
  for (int i = 0; i < 4; ++i) {
    k.pfBlockSadCross[kBlock8x8](a.origin(), kStride, centres[i], kStride, ssds.data());
    EXPECT_EQ(ssds[i], 0);
  }
  EXPECT_EQ(k.pfSadPatternOf4(std::array{4000, 0, 0, 0}.data()), 8);
  EXPECT_EQ(k.pfSadPatternOf4(std::array{900, 900, 910, 900}.data()), 15);
}

TEST_F(H264Kernels, ResidualsSurviveQuantisationToWithinAStep) {
  for (int qp = 0; qp <= 30; ++qp) {
    const double step = 0.625 * std::exp2(qp / 6.0);
    // The bound allows a typical error of half a step plus 0.3 for rounding. At QP 24 the step is
    // 10, the error 5.3 and the bound about 33.6 dB.
    const double worst_psnr = 20 * std::log10(255 / (0.5 * step + 0.3));
    int16_t coef[64];
    uint8_t recon[64];
    k.pfForwardDct4x4Quad(coef, a.origin(), kStride, b.origin(), kStride);
    k.pfQuant4x4Quad(coef, kQuantRounding4x4[qp].data(), kQuantMultiplier4x4[qp].data());
    k.pfDequant4x4Quad(coef, kDequantScale4x4[qp].data());
    k.pfIdctFourResAddPred(recon, 8, b.origin(), kStride, coef);
    EXPECT_GT(ZuziPicturePsnr(a.origin(), kStride, recon, 8, 8, 8), worst_psnr) << qp;

    ForwardDct8x8(coef, a.origin(), kStride, b.origin(), kStride);
    // The 8x8 quantiser takes the multiplier before the rounding, the reverse of the 4x4 call
    // above.
    k.pfQuant8x8(coef, kQuantMultiplier8x8[qp].data(), kQuantRounding8x8[qp].data());
    k.pfDequant8x8(coef, qp);
    ReconThroughScratch8x8(recon, 8, b.origin(), kStride, coef, k.pfIdct8x8ResAddPred,
                           k.pfCopyBlock8x8);
    EXPECT_GT(ZuziPicturePsnr(a.origin(), kStride, recon, 8, 8, 8), worst_psnr) << qp;
  }
}

TEST(H264QuantTables, HoldTheirKnownRows) {
  using Row = std::array<int16_t, 8>;
  EXPECT_EQ(kQuantRounding4x4[0], (Row{0, 1, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(kQuantRounding4x4[24], (Row{7, 11, 7, 11, 11, 17, 11, 17}));
  // Row 57 lies beyond 51, the highest QP, so this table must hold more rows than there are QPs.
  EXPECT_EQ(kQuantRounding4x4[57], (Row{299, 480, 299, 480, 480, 767, 480, 767}));
  const auto& last = kQuantRounding8x8[51];
  // One entry is taken from each of the six classes of positions that share a scale in an 8x8
  // block.
  EXPECT_EQ((Row{last[0], last[9], last[18], last[1], last[2], last[10]}),
            (Row{304, 352, 194, 322, 240, 256}));
}

TEST_F(H264Kernels, DcPathsScaleAndClampAsTheStandardSays) {
  int16_t dc[16] = {3, -3};
  DequantLumaDcLowQp(dc, 11);
  EXPECT_EQ(dc[0], (3 * 18 + 1) >> 1);
  // The shift rounds down for negative values too: -53 >> 1 is -27, matching the 27 of the
  // positive level.
  EXPECT_EQ(dc[1], (-3 * 18 + 1) >> 1);

  std::array<int16_t, 256> coef;
  coef.fill(32767);
  k.pfLumaDcTransform(dc, coef.data());
  // The sixteen equal DC values sum to 524'272, far beyond 16 bits, so the first result must be
  // clamped. The other fifteen are differences of equal values and vanish.
  EXPECT_EQ(dc[0], 32767);
  EXPECT_EQ(std::count(dc, dc + 16, 0), 15);

  // The dead zone is 65535 / 819 - 14 = 66. An input of 66 gives (66 + 14) * 819 = 65'520, just
  // below 1 << 16, and 67 gives 66'339, which is level 1.
  constexpr int kFf = 14, kMf = 819, kDeadZone = 65535 / kMf - kFf;
  for (const int excess : {0, 1}) {
    int16_t quad[64] = {}, levels[4], copy[4];
    quad[16] = static_cast<int16_t>(kDeadZone + excess);
    EXPECT_EQ(k.pfChromaDcSkipTest(quad, kFf, kMf), excess);
    // A single DC spreads over all four outputs with equal magnitude, so either none or four
    // levels survive. The signs alternate because the input is the second of the four, and the
    // input itself is cleared.
    EXPECT_EQ(k.pfChromaDcTransformQuant(quad, kFf, kMf, levels, copy), 4 * excess);
    EXPECT_EQ(std::tuple(quad[16], levels[1], copy[2]), std::tuple(0, -excess, excess));
  }
}

TEST_F(H264Kernels, SparseBlocksAreMeasuredByTheirRuns) {
  const int16_t levels[64] = {0, 1, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  // Each level of one costs by the zeros before it, here 1, 0, 3 and 8; the longer the run, the
  // cheaper.
  EXPECT_EQ(k.pfCoefficientCost4x4(levels), 2 + 3 + 1 + 0);
  EXPECT_EQ(k.pfCoefficientCost8x8(levels), 3 + 3 + 3 + 2);
  EXPECT_EQ(k.pfLastIndex15(levels), 6);
  EXPECT_EQ(k.pfLastIndex16(levels + 16), -1);
  std::array<uint8_t, 4> runs;
  std::array<int16_t, 4> found;
  int32_t count;
  // Levels and their runs come out from the highest frequency down, and the return value is the
  // sum of the runs: 8 + 3 + 0 + 1 = 12.
  EXPECT_EQ(k.pfCavlcParamCal(levels, runs.data(), found.data(), &count, 15), 12);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(runs, (std::array<uint8_t, 4>{8, 3, 0, 1}));
  EXPECT_EQ(found, (std::array<int16_t, 4>{-1, 1, -1, 1}));
}

TEST_F(H264Kernels, DirectionalPredictionsFollowTheirSlopes) {
  // The top row rises by 16 from 100 to 212 and the left column falls by 8 from 92, with 100 in
  // the corner. Different slopes expose swapped edges.
  for (int i = -1; i < 8; ++i) a(i, -1) = 100 + 16 * i * (i > 0), a(-1, i) = 100 - 8 * (i + 1);
  using Block = std::array<uint8_t, 16>;
  const std::pair<Intra4x4Mode, Block> cases[] = {
      {kI4DiagDownLeft,
       {116, 132, 148, 164, 132, 148, 164, 180, 148, 164, 180, 196, 164, 180, 196, 208}},
      {kI4DiagDownRight, {98, 104, 116, 132, 92, 98, 104, 116, 84, 92, 98, 104, 76, 84, 92, 98}},
      {kI4VerticalRight,
       {100, 108, 124, 140, 98, 104, 116, 132, 92, 100, 108, 124, 84, 98, 104, 116}},
      {kI4HorizontalDown, {96, 98, 104, 116, 88, 92, 96, 98, 80, 84, 88, 92, 72, 76, 80, 84}},
      {kI4VerticalLeftNoTopRight,
       {108, 124, 140, 148, 116, 132, 144, 148, 124, 140, 148, 148, 132, 144, 148, 148}},
      {kI4HorizontalUp, {88, 84, 80, 76, 80, 76, 72, 70, 72, 70, 68, 68, 68, 68, 68, 68}},
  };
  for (const auto& [mode, expected] : cases) {
    Block pred;
    k.pfPredI4[mode](pred.data(), a.origin(), kStride);
    EXPECT_EQ(pred, expected) << mode;
  }
}

TEST_F(H264Kernels, DeblockingSmoothsSmallStepsOnly) {
  using Line = std::array<uint8_t, 8>;
  const struct {
    int step, tc0;  // A tc0 of 99 stands for the strong filter.
    Line expected;
  } cases[] = {{10, 1, {100, 100, 101, 103, 107, 109, 110, 110}},
               {10, 0, {100, 100, 100, 102, 108, 110, 110, 110}},
               {10, -1, {100, 100, 100, 100, 110, 110, 110, 110}},
               {40, 9, {100, 100, 100, 100, 140, 140, 140, 140}},
               {8, 99, {100, 101, 102, 103, 105, 106, 107, 108}},
               {12, 99, {100, 100, 100, 103, 109, 112, 112, 112}}};
  constexpr int kAlpha = 40, kBeta = 6;
  for (const auto& c : cases) {
    std::array<Line, 16> lines;
    for (Line& line : lines) {
      for (int i = 0; i < 8; ++i) line[i] = static_cast<uint8_t>(100 + c.step * (i >= 4));
    }
    uint8_t* q0 = reinterpret_cast<uint8_t*>(&lines) + 4;
    const int8_t tc[4] = {-1, -1, -1, static_cast<int8_t>(c.tc0)};
    c.tc0 == 99 ? k.pfDeblockLumaStrongVerEdge(q0, 8, kAlpha, kBeta)
                : k.pfDeblockLumaNormalVerEdge(q0, 8, kAlpha, kBeta, tc);
    // With step 10 and tc0 1, both flat sides raise the limit to 3, so 100 and 110 become 103 and
    // 107. A step of 40 equals alpha and is left as an edge. The strong filter needs a step below
    // 40 / 4 + 2 = 12, so 12 itself gets the short variant.
    EXPECT_EQ(lines[12], c.expected) << c.step << ", " << c.tc0;
  }
}

TEST_F(H264Kernels, EveryPositionIsListedUnderItsBlockSum) {
  constexpr int kValues = 64 * 255 + 1, kWidth = 24, kHeight = 20;
  std::vector<uint16_t> features(kWidth * kHeight), pool(2 * features.size());
  std::vector<uint32_t> counts(kValues);
  std::vector<uint16_t*> heads(kValues), cursors(kValues);
  k.pfFeatureSum8x8Frame(a.origin(), kWidth, kHeight, kStride, features.data(), counts.data());
  // The counts divide the pool into one run per sum. The fill advances each cursor past the
  // entries it writes, so afterwards a run extends from its head to its cursor, with two values
  // per position in quarter samples.
  k.pfFeatureHashInit(counts.data(), pool.data(), kValues, heads.data(), cursors.data());
  k.pfFeatureLocationFill(features.data(), kWidth, kHeight, cursors.data());
  size_t listed = 0;
  for (int value = 0; value < kValues; ++value) {
    for (const uint16_t* p = heads[value]; p != cursors[value]; p += 2, ++listed) {
      ASSERT_EQ(k.pfFeatureSum8x8Block(&a(p[0] / 4, p[1] / 4), kStride), value);
    }
  }
  EXPECT_EQ(listed, features.size());
}

}  // namespace
}  // namespace h264
