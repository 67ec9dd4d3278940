// The pre-processing methods through their interface, on made pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "h264/common/distortion.h"
#include "h264/preprocess/vaa_info.h"
#include "h264/preprocess/vp_interface.h"

namespace h264 {
namespace {

using Pattern = std::function<int(int x, int y)>;

// The tests compute pictures from simple functions of x and y, so the right answer of a
// pre-processing method is known in advance or can be summed up directly. Picture turns such a
// function into three planes, and Run takes a method through Set, Process and Get with one record
// that carries both settings and results. Measure fills the shared statistics in info, which has
// to happen before the background, complexity and quantisation methods that read them. Noise
// depends on its arguments alone, so shifting an argument gives an exactly scrolled picture.
int Noise(int x, int y) {
  const uint32_t mixed = (x * 73856093u ^ y * 19349663u) * 2654435761u;
  return (mixed ^ mixed >> 15) * 2246822519u >> 24;
}
int Grey(int, int) { return 128; }

// Each plane shows the pattern and has only the margin above and to the left that a method may
// read.
struct Picture : SVpPicture {
  // A plane of width w and height h has w + 1 bytes a row and h + 1 rows, and its origin is one
  // row and one column in. The last sample is the last byte of the buffer, so reading further
  // right or down there leaves the allocation. The margin stays at the zero that resize gave it.
  Picture(int width, int height, const Pattern& luma, const Pattern& chroma = Grey) {
    rect = {.width = width, .height = height};
    for (int p = 0; p < 3; ++p) {
      const int w = width >> (p > 0), h = height >> (p > 0);
      strides[p] = w + 1;
      bytes[p].resize(strides[p] * (h + 1));
      planes[p] = bytes[p].data() + strides[p] + 1;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) At(x, y, p) = static_cast<uint8_t>((p ? chroma : luma)(x, y));
      }
    }
  }
  // The coordinates may be -1, which reaches the margin. The function is const but gives write
  // access, because planes holds plain pointers; for the same reason a method can write into a
  // Picture declared const.
  uint8_t& At(int x, int y, int plane = 0) const { return planes[plane][y * strides[plane] + x]; }

  // Owns the samples that planes points to. A copy of the SVpPicture part alone, as the test of
  // bad descriptors makes, is valid only as long as this object lives.
  std::vector<uint8_t> bytes[3];
};

class H264Preprocess : public testing::Test {
 protected:
  // The record is passed by value and handed back after Get, so the caller's settings stay as they
  // were and can be used for another run. A failed call is reported without stopping, since an
  // ASSERT cannot be used in a function that returns a value.
  template <typename Record>
  Record Run(VpMethod method, Record record, const SVpPicture& current,
             const SVpPicture* reference) {
    EXPECT_EQ(vp->Set(method, &record), kVpOk);
    EXPECT_EQ(vp->Process(method, &current, reference), kVpOk);
    EXPECT_EQ(vp->Get(method, &record), kVpOk);
    return record;
  }

  void Measure(const Picture& current, const Picture& reference) {
    // Only whole macroblocks are counted: 56x32 gives 3 * 2 = 6. A failed allocation leaves this
    // function but not the test that called it.
    ASSERT_TRUE(
        info.Allocate(allocator, current.rect.width / 16 * (current.rect.height / 16), true));
    Run(kVpVaaStatistics, SVpVaaParam{true, true, true, &info}, current, &reference);
  }

  // Made anew for each test, so settings from one test do not reach another.
  const std::unique_ptr<IZuziVP> vp = CreateVpInterface();
  // Declared ahead of info, because members are destroyed in reverse order and info is allocated
  // from it.
  CMemoryAlign allocator{16};
  SVpVaaInfo info;
};

TEST_F(H264Preprocess, RefusesBadDescriptorsAndMissingPictures) {
  const Picture picture(32, 32, Noise), smaller(16, 32, Noise);
  // Each entry spoils one field of a valid 32x32 descriptor. A stride of 31 is shorter than a row,
  // a left edge of 32 moves the rectangle out of the row, and 32 times a height of 1 << 27 is
  // 2^32, which becomes 0 in 32-bit arithmetic.
  const std::function<void(SVpPicture&)> faults[] = {
      [](SVpPicture& p) { p.format = 2; },         [](SVpPicture& p) { p.format = kVpFormatYv12; },
      [](SVpPicture& p) { p.rect.height = 0; },    [](SVpPicture& p) { p.strides[0] = 31; },
      [](SVpPicture& p) { p.rect.left = 32; },     [](SVpPicture& p) { p.rect.height = 1 << 27; },
      [](SVpPicture& p) { p.planes[0] = nullptr; }};
  for (const auto& fault : faults) {
    SVpPicture bad = picture;
    fault(bad);
    EXPECT_EQ(vp->Process(kVpSceneChangeVideo, &bad, &picture), kVpInvalidParameter);
  }
  // The loop goes by the numeric order of the methods, and each must refuse a missing reference
  // even though nothing has been Set before.
  for (int method = kVpSceneChangeVideo; method <= kVpComplexityScreen; ++method) {
    EXPECT_EQ(vp->Process(method, &picture, nullptr), kVpInvalidParameter) << method;
  }
  EXPECT_EQ(vp->Process(kVpSceneChangeVideo, &picture, &smaller), kVpInvalidParameter);
  EXPECT_EQ(vp->Process(kVpImageRotate, &picture, &picture), kVpNotSupported);
  // 257 would become 1 if it were cut to a byte, so the refusal shows that the id is looked at in
  // full.
  EXPECT_EQ(vp->Process(257, &picture, &picture), kVpNotSupported);
  EXPECT_EQ(vp->Process(200, &picture, &picture), kVpOk);
  EXPECT_EQ(vp->Set(kVpScrollDetection, nullptr), kVpInvalidParameter);
}

// The handle is a void pointer that does not tell what it points to. The word given at creation
// therefore decides the cast, and the same word has to go to DestroyVpInterface.
TEST(H264PreprocessForms, TheVersionWordChoosesObjectOrTable) {
  void* handle = nullptr;
  EXPECT_EQ(CreateVpInterface(&handle, 0x10000), kVpInvalidParameter);
  ASSERT_EQ(CreateVpInterface(&handle, 0x8101), kVpOk);
  EXPECT_EQ(static_cast<IZuziVP*>(handle)->Init(kVpDenoise, nullptr), kVpOk);
  EXPECT_EQ(DestroyVpInterface(handle, 0x8101), kVpOk);
  ASSERT_EQ(CreateVpInterface(&handle, 1), kVpOk);
  const auto* table = static_cast<SVpFuncTable*>(handle);
  // The method is refused before its pictures are looked at, since null pictures would otherwise
  // give kVpInvalidParameter.
  EXPECT_EQ(table->Process(table->context, kVpImageRotate, nullptr, nullptr), kVpNotSupported);
  EXPECT_EQ(table->Flush(nullptr, kVpDenoise), kVpInvalidParameter);
  EXPECT_EQ(DestroyVpInterface(handle, 1), kVpOk);
}

TEST_F(H264Preprocess, SceneChangeCountsTheBlocksThatMoved) {
  const Picture reference(64, 64, Grey);
  for (const auto& [blocks, level] : {std::pair{31, kSceneSimilar},
                                      {32, kSceneMediumChange},
                                      {53, kSceneMediumChange},
                                      {54, kSceneLargeChange}}) {
    // Every block has a SAD of 320; the first `blocks` have 321.
    const Picture current(64, 64, [count = blocks](int x, int y) {
      // Grey is 128, so a value of 133 differs by 5 in 64 samples, a SAD of 320. Only a block's
      // top left sample can get one more, and there y + x / 8 is the block's index: at x = 16, y =
      // 8 it is 10. With 64 blocks, the medium level starts at exactly half.
      return 133 + (x % 8 + y % 8 == 0 && y + x / 8 < count);
    });
    const auto result = Run(kVpSceneChangeVideo, SVpSceneChangeResult(), current, &reference);
    EXPECT_EQ(result.motionBlockCount, blocks);
    EXPECT_EQ(result.changeLevel, level);
  }
}

TEST_F(H264Preprocess, AScrollIsFoundAndMakesBlocksStatic) {
  const Picture reference(320, 192, Noise), flat(320, 192, Grey);
  for (const int lines : {16, -40, 0}) {
    // Row y shows row y + lines of the reference, so a positive number means that the content
    // moved up.
    const Picture current(320, 192, [=](int x, int y) { return Noise(x, y + lines); });
    const auto scroll = Run(kVpScrollDetection, SVpScrollParam(), current, &reference);
    ASSERT_TRUE(scroll.scrollDetected);
    ASSERT_EQ(scroll.scrollMvY, lines);

    // One byte for each 8x8 block, 40 across and 24 down. The method writes through the pointer in
    // the record, so the map has to outlive the call.
    std::vector<uint8_t> map(40 * 24);
    const auto change = Run(kVpSceneChangeScreen,
                            SVpSceneChangeResult{.staticBlockMap = map.data(), .scroll = scroll},
                            current, &reference);
    // Blocks whose source row lies outside the reference have nothing to match: 16 lines uncover
    // two rows of blocks, or 80, and 40 lines uncover 200.
    const int new_blocks = 40 * std::abs(lines) / 8;
    EXPECT_EQ(change.motionBlockCount, new_blocks);
    EXPECT_EQ(std::ranges::count(map, lines ? kBlockScrolled : kBlockStatic), 40 * 24 - new_blocks);

    // 102 columns are the least that suffice in this picture, and 1000 goes beyond its 320
    // columns, so only the middle value finds the scroll.
    for (const int width : {101, 102, 1000}) {
      const SVpScrollParam masked = {.maskRect = {0, 0, width, 192}, .maskAvailable = true};
      EXPECT_EQ(Run(kVpScrollDetection, masked, current, &reference).scrollDetected, width == 102);
    }
  }
  // In a flat picture every displacement fits equally well, so a perfect match must not pass for a
  // scroll.
  EXPECT_FALSE(Run(kVpScrollDetection, SVpScrollParam(), flat, &flat).scrollDetected);
}

TEST_F(H264Preprocess, StatisticsEqualDirectSumsAlsoAtAnOddWidth) {
  const Picture current(56, 32, Noise), reference(56, 32, [](int x, int y) { return Noise(y, x); });
  Measure(current, reference);
  std::vector<int> sad(24), diff(24), mad(24), sum(6), squares(6), ssd(6);
  for (int y = 0; y < 32; ++y) {
    // Stops at 48 of the 56 columns, as the last 8 do not fill a macroblock and must not enter the
    // sums.
    for (int x = 0; x < 48; ++x) {
      // Blocks are numbered by macroblock first, then in rows of two within it: x = 24, y = 8 lies
      // in macroblock 1 and is block 4 + 2 + 1 = 7.
      const int mb = y / 16 * 3 + x / 16, block = 4 * mb + y / 8 % 2 * 2 + x / 8 % 2;
      const int sample = current.At(x, y), d = sample - reference.At(x, y);
      sad[block] += std::abs(d), diff[block] += d, mad[block] = std::max(mad[block], std::abs(d));
      sum[mb] += sample, squares[mb] += sample * sample, ssd[mb] += d * d;
    }
  }
  // The comparison includes the lengths, so arrays sized for a partial macroblock would fail as
  // well.
  EXPECT_TRUE(std::ranges::equal(sad, info.sad8x8));
  EXPECT_TRUE(std::ranges::equal(diff, info.pSumOfDiff8x8));
  EXPECT_TRUE(std::ranges::equal(mad, info.pMad8x8));
  EXPECT_TRUE(std::ranges::equal(sum, info.pSum16x16));
  EXPECT_TRUE(std::ranges::equal(squares, info.pSumOfSquare16x16));
  EXPECT_TRUE(std::ranges::equal(ssd, info.pSsd16x16));
}

TEST_F(H264Preprocess, AMovingSquareIsForegroundOnNoisyStillGround) {
  const auto scene = [](int left) {
    return [=](int x, int y) {
      const bool in_square = x >= left && x < left + 32 && y >= 32 && y < 64;
      // Shifting the noise by left gives the two pictures different noise, but the ground still
      // differs by at most 3 in a sample.
      return in_square ? 230 : 60 + Noise(x + left, y) % 4;
    };
  };
  // The square's colour reaches one chroma column into the macroblock on its left.
  const Picture current(128, 96, scene(48),
                        [](int x, int y) { return x == 15 && y / 8 == 2 ? 140 : 128; });
  const Picture reference(128, 96, scene(32));
  Measure(current, reference);
  std::vector<int8_t> flags(48), expected(48, 1);
  Run(kVpBackgroundDetection, SVpBgdParam{flags.data(), &info}, current, &reference);
  // With 8 macroblocks to a row, the square covers 19, 20, 27 and 28 now and covered 18, 19, 26
  // and 27 before. Macroblocks 19 and 27 show the same colour in both and stay background; 17 is
  // foreground through its chroma alone.
  for (const int mb : {17, 18, 20, 26, 28}) expected[mb] = 0;
  EXPECT_EQ(flags, expected);

  std::vector<int32_t> costs(2), counts(2);
  std::vector<uint32_t> kinds(48, 0x8);
  // Macroblock 47 is background by its flag, but this kind brings it into the sum. The second
  // group of 24 thus counts 26, 28 and 47.
  kinds[47] = 0x2;
  SVpComplexityParam param = {kComplexityGomSad, true,         24,           0,    costs.data(),
                              counts.data(),     flags.data(), kinds.data(), &info};
  const int64_t total = Run(kVpComplexityAnalysis, param, current, nullptr).frameComplexity;
  EXPECT_EQ(counts, (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(costs[1], info.MbSad(26) + info.MbSad(28) + info.MbSad(47));
  EXPECT_EQ(total, costs[0] + costs[1]);
  param.analysisMode = kComplexityFrameSad;
  EXPECT_EQ(Run(kVpComplexityAnalysis, param, current, nullptr).frameComplexity, total);
  // Now background counts too, so the flags no longer matter and the result is the SAD of the
  // whole picture.
  param.calcBackground = false;
  EXPECT_EQ(Run(kVpComplexityAnalysis, param, current, nullptr).frameComplexity,
            info.iPictureSadTotal);
}

TEST_F(H264Preprocess, GroupVarianceDividesByTheGroupsFirstRow) {
  const Picture picture(32, 48, [](int x, int) { return x % 2 * 4; });
  Measure(picture, picture);
  std::vector<int32_t> costs(2);
  Run(kVpComplexityAnalysis,
      SVpComplexityParam{.analysisMode = kComplexityGomVariance,
                         .mbNumInGom = 3,
                         .gomComplexity = costs.data(),
                         .vaaResult = &info},
      picture, nullptr);
  // A macroblock has a sum of 512 and squares of 2048, so three have 1536 and 6144. Rows are two
  // macroblocks wide: the first group begins with a full row of 512 samples, the second with the
  // single macroblock 3, which has 256. The costs are 1536 and -3072, so they need a signed type.
  EXPECT_EQ(costs, (std::vector<int32_t>{6144 - 1536 * 1536 / 512, 6144 - 1536 * 1536 / 256}));
}

TEST_F(H264Preprocess, ScreenComplexityTakesTheCheapestPrediction) {
  const Picture stripes(32, 80, [](int x, int) { return x; });
  std::vector<int32_t> costs(3);
  SVpScreenComplexityParam param = {
      .mbRowsPerGom = 2, .gomComplexity = costs.data(), .idrFlag = true};
  EXPECT_EQ(Run(kVpComplexityScreen, param, stripes, nullptr).gomCount, 3);
  // Columns repeat downwards, so prediction from above is exact in all rows but the first. There
  // the second macroblock is predicted from the sample to its left, with errors of 1 to 16 that
  // add up to 136 in each of 16 lines; the first adds nothing. Five rows in pairs make three
  // groups.
  EXPECT_EQ(costs, (std::vector<int32_t>{16 * 136, 0, 0}));

  const Picture reference(32, 80, Noise),
      current(32, 80, [](int x, int y) { return Noise(x, y + 16); });
  param.idrFlag = false;
  param.scroll = {.scrollMvY = 16, .scrollDetected = true};
  const int64_t total = Run(kVpComplexityScreen, param, current, &reference).frameComplexity;
  EXPECT_GT(total, 0);
  EXPECT_EQ(costs[2], total);
}

TEST_F(H264Preprocess, AdaptiveQuantisationFollowsItsFormulas) {
  constexpr int kColumns = 5, kCount = kColumns * 2;
  const auto pattern = [](int x, int y) { return 100 + Noise(x, y) % (1 + x * x / 60); };
  // The reference is brighter by exactly 1 everywhere, which fixes the SAD at 64 for an 8x8 block
  // and 256 for a macroblock. These are the inter costs used further down.
  const Picture current(80, 32, pattern),
      reference(80, 32, [&](int x, int y) { return pattern(x, y) + 1; });
  for (const int block_size : {16, 8}) {
    // Set before Measure, so that the statistics pass sees these values as well as the
    // quantisation after it.
    info.iMbtreeEnabled = 1, info.iMbtreeBlockSize = block_size, info.fMbtreeStrength = 2;
    Measure(current, reference);
    std::vector<MotionTextureUnit> units(kCount);
    const float average =
        Run(kVpAdaptiveQuant, AdaptiveQuantParam{&info, units.data()}, current, nullptr)
            .fAverageDeltaQp;

    std::vector<double> activity(kCount), tree(kCount);
    double mean_log = 0, mean_offset = 0, mean_tree = 0;
    // The factor 2 is the strength set above. An intra cost of 128 against an inter cost of 64
    // gives -2 * log2(1.5), about -1.17; where intra is no dearer the offset is 0, and it stays
    // above -2.
    const auto offset = [](double intra, double inter) {
      return intra > inter ? -2 * std::log2(2 - inter / intra) : 0;
    };
    for (int mb = 0; mb < kCount; ++mb) {
      const double variance =
          info.pSumOfSquare16x16[mb] / 256.0 - std::pow(info.pSum16x16[mb] / 256.0, 2);
      activity[mb] = 2 * std::floor(variance) + 58.5225;
      // The mean of the logarithms gives the geometric mean, so a macroblock of typical activity
      // ends at 0.5, and the clamp keeps the rest between 0.15 and 1.5.
      mean_log += std::log(activity[mb]) / kCount;
      for (int i = 4 * mb; i < 4 * mb + 4; ++i) tree[mb] += offset(info.pIntraSad8x8[i], 64) / 4;
      if (block_size == 16) tree[mb] = offset(info.intrasad8x8[mb], 256);
      mean_tree += tree[mb] / kCount;
    }
    for (int mb = 0; mb < kCount; ++mb) {
      const double expected = std::clamp(activity[mb] / std::exp(mean_log), 0.3, 3.0) / 2;
      EXPECT_NEAR(info.pDeltaQp[mb], expected, 0.005 * expected);
      mean_offset += expected / kCount;
    }
    EXPECT_NEAR(average, mean_offset, 0.003);
    // Guards the test itself: if the intra costs were too low, all offsets would be 0 and the
    // comparisons below would prove nothing.
    EXPECT_LT(mean_tree, -1);
    EXPECT_NEAR(info.fMbtreeQpMean, mean_tree, 1e-4);
    // Macroblock 7 is the third in the lower row of five. Its value is averaged with the ones
    // above, above right and to the right; macroblock 9 has no right neighbour and keeps its own.
    EXPECT_NEAR(info.pMbtreeQp[7], (tree[2] + tree[3] + tree[7] + tree[8]) / 4, 1e-4);
    EXPECT_NEAR(info.pMbtreeQp[9], tree[9], 1e-4);
  }
}

TEST_F(H264Preprocess, DenoisingBringsANoisyRampCloserToTheCleanOne) {
  const auto ramp = [](int x, int y) { return 40 + x + y; };
  const auto noisy_ramp = [&](int x, int y) { return ramp(x, y) + Noise(x, y) % 11 - 5; };
  const Picture clean(96, 64, ramp, ramp), noisy(96, 64, noisy_ramp, noisy_ramp),
      filtered(96, 64, noisy_ramp, noisy_ramp);
  // Filtering is done in place and needs no reference, which is why an untouched twin is kept for
  // comparison.
  ASSERT_EQ(vp->Process(kVpDenoise, &filtered, nullptr), kVpOk);
  for (int p = 0; p < 3; ++p) {
    const auto psnr = [&](const Picture& picture) {
      return ZuziPicturePsnr(clean.planes[p], clean.strides[p], picture.planes[p],
                             picture.strides[p], 96 >> (p > 0), 64 >> (p > 0));
    };
    // 3 dB means that the mean squared error was about halved.
    EXPECT_GT(psnr(filtered), psnr(noisy) + 3) << p;
  }
  // The filter leaves the last seven luma columns of the row as they were.
  for (int x = 89; x < 96; ++x) EXPECT_EQ(filtered.At(x, 9), noisy.At(x, 9));
}

TEST_F(H264Preprocess, DownSamplingReadsARampAtTheRightPlaces) {
  // Output i shows the source at i * scale + shift.
  const struct {
    int source_width, source_height, width, height;
    double scale, shift;
  } cases[] = {{256, 128, 128, 64, 2, 0.5},   {256, 128, 32, 16, 8, 3.5},
               {240, 120, 160, 80, 1.5, 0.5}, {240, 120, 80, 40, 3, 1.5},
               {62, 34, 62, 34, 1, 0.5},      {3846, 12, 1282, 4, 3, 0.5},
               {3848, 16, 962, 4, 4, 0.5},    {32, 16, 128, 64, 0.25, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_width << " to " << c.width);
    // The sine keeps the values between 20 and 252 even at 3846 columns, where a straight ramp
    // would leave the range of a byte. It changes by at most 1 per sample, so a misplaced sample
    // shows as a limited but measurable error.
    const auto ramp = [](double x, double y) { return 120 + 100 * std::sin(x / 100) + y / 4; };
    const auto rounded = [&](int x, int y) { return static_cast<int>(ramp(x, y) + 0.5); };
    const Picture source(c.source_width, c.source_height, rounded, rounded),
        scaled(c.width, c.height, Grey);
    ASSERT_EQ(vp->Process(kVpDownsample, &source, &scaled), kVpOk);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < c.height >> (p > 0); ++y) {
        for (int x = 0; x < c.width >> (p > 0); ++x) {
          const double tolerance = c.scale == 8 ? 3 : 2.2;  // Every halving rounds up twice.
          ASSERT_NEAR(scaled.At(x, y, p), ramp(x * c.scale + c.shift, y * c.scale + c.shift),
                      tolerance);
        }
        // The margin must still hold its initial zero. As rows are one byte longer than the
        // picture, this also catches a write just past the end of the row above.
        ASSERT_EQ(scaled.At(-1, y, p), 0);
      }
    }
  }
}

}  // namespace
}  // namespace h264
