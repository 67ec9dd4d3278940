// Macroblock coding as a whole: ffmpeg must make of every stream what the encoder reconstructed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "h264/common/cpu_features.h"
#include "h264/encoder/params/presets.h"
#include "h264/encoder/params/pusher_settings.h"
#include "h264/encoder/stream_harness.h"

namespace nexo::test {
namespace {

using h264::SvcEncodeParamExt;

// Flags that are combined in Setting::tools. Those for 8x8 tools, trellis, search and complexity
// add to a preset, while the others are settled before it is applied.
enum Tool : unsigned {
  kCabac = 1 << 0,
  kScreen = 1 << 1,
  kScreenOpt = 1 << 2,
  kBlockCopy = 1 << 3,
  kSub8x8 = 1 << 4,
  kTransform8x8 = 1 << 5,
  kTrellis = 1 << 6,
  kHexagon = 1 << 7,
  kSatd = 1 << 8,
};
constexpr int kNoPreset = -1;

struct Setting {
  const char* name;
  unsigned tools = 0;
  int preset = kNoPreset;
  int sub_pel_level = 0;  // 0 keeps the preset's

  // Works on its own copy, so one set of base parameters can serve several settings. The order
  // matters: the preset may overwrite what was set before it, and what follows the preset has the
  // last word.
  SvcEncodeParamExt Apply(SvcEncodeParamExt param) const {
    if (tools & kScreen) param.iUsageType = h264::USAGE_SCREEN_CONTENT;
    // Assigned rather than added, so a setting without kCabac asks for CAVLC whatever the base
    // parameters say.
    param.iEntropyCodingModeFlag = (tools & kCabac) != 0;
    param.bEnableSccOpt = tools & kScreenOpt;
    param.bEnableIBC = tools & kBlockCopy;
    if (preset != kNoPreset) h264::ApplyEncodingPreset(param, preset);
    // From here on flags are only added: a tool that the preset turned on stays on even if the
    // setting does not name it.
    param.bMdSwitchB |= (tools & kSub8x8) != 0;
    param.bTransform8x8 |= (tools & kTransform8x8) != 0;
    param.bTrellis |= (tools & kTrellis) != 0;
    if (tools & kHexagon) param.iMotionSearchMode = h264::kHexagonSearch;
    if (tools & kSatd) param.iComplexityMode = h264::FULL_COMPLEXITY;
    if (sub_pel_level != 0) param.iSubPelRefine = sub_pel_level;
    return param;
  }
};

// Without this, a failure would print the setting as raw bytes.
void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }
// The name becomes part of the test's name, so it has to be unique within its table and made of
// letters, digits or underscores.
std::string NameOf(const testing::TestParamInfo<Setting>& info) { return info.param.name; }

// Several runs of one size, judged in one go: starting ffmpeg costs more than they do.
class Batch {
 public:
  // All clips of a batch need the same size, because one width and height, those of the last clip,
  // are used to split the joined pictures. Stream and reconstruction grow in the same order, so
  // they stay aligned. The result is returned for checks on the single run.
  EncodedClip Add(const Clip& clip, const SvcEncodeParamExt& param) {
    const EncodedClip encoded = Encode(clip, param);
    stream_.insert(stream_.end(), encoded.stream.begin(), encoded.stream.end());
    recon_.insert(recon_.end(), encoded.recon[0].begin(), encoded.recon[0].end());
    width_ = clip.width;
    height_ = clip.height;
    return encoded;
  }
  testing::AssertionResult IsExact() const { return DecodesTo(stream_, recon_, width_, height_); }

 private:
  Bytes stream_;
  Bytes recon_;
  int width_ = 0;
  int height_ = 0;
};

class EveryTool : public testing::TestWithParam<Setting> {};

TEST_P(EveryTool, IsExactAndTheSameOnEveryProcessor) {
  constexpr int kWidth = 176, kHeight = 112, kFrames = 8;
  const Clip clips[] = {MakeClip(Scene::kPan, kWidth, kHeight, kFrames),
                        MakeClip(Scene::kMovingObject, kWidth, kHeight, kFrames),
                        MakeClip(Scene::kScrollingText, kWidth, kHeight, kFrames),
                        MakeClip(Scene::kMixed, kWidth, kHeight, kFrames),
                        MakeClip(Scene::kBlackAndWhite, kWidth, kHeight, 3),
                        RealClip(kWidth, kHeight, kFrames)};
  Batch batch;
  for (const Clip& clip : clips) {
    SCOPED_TRACE(&clip - clips);
    // Rate control varies the QP from macroblock to macroblock.
    SvcEncodeParamExt param = GetParam().Apply(BitrateParams(clip, 200'000));
    // With no picture skipped, the low bitrate has to be met through the QP alone, which makes it
    // vary more.
    param.bEnableFrameSkip = false;
    param.iMaxQp = 45;  // Beyond it, black and white overflows the standard's 16 bits.
    batch.Add(clip, param);

    param = GetParam().Apply(FixedQpParams(clip, 27));
    const Bytes stream = batch.Add(clip, param).stream;
    // Every set of kernels has to give the same bytes as the run before, which used the mask from
    // the base parameters. These runs need no decoding of their own, since equal streams decode
    // alike.
    for (const uint32_t mask : {h264::kCpuMaskPortable, h264::kCpuMaskSse2, h264::kCpuMaskSsse3,
                                h264::kCpuMaskSse41, h264::kCpuMaskAvx2}) {
      param.uiCpuFeatureMask = mask;
      // Comparing inside EXPECT_TRUE keeps a failure from printing both streams byte by byte.
      EXPECT_TRUE(Encode(clip, param, {.keep_recon = false}).stream == stream) << std::hex << mask;
    }
  }
  // Six clips with two runs each are decoded here in one go, so a mismatch does not tell which run
  // caused it.
  EXPECT_TRUE(batch.IsExact());
}

// The values are the name, the tools, the preset and the sub-pel level. Settings without a preset
// test single tools, and the others test them as a preset combines them.
const Setting kToolSettings[] = {
    {"Cavlc"},
    {"Cabac", kCabac},
    {"CavlcPreset1", 0, 1},
    {"CabacPreset1", kCabac, 1},
    {"CavlcPreset2", 0, 2},
    {"CabacPreset2", kCabac, 2},
    {"CabacWithoutTools", kCabac, 3},
    {"CavlcSub8x8", kSub8x8 | kTransform8x8 | kSatd},
    {"CabacSub8x8", kCabac | kSub8x8 | kTransform8x8 | kHexagon},
    {"Trellis4x4SubPel2", kCabac | kTrellis | kSatd, kNoPreset, 2},
    {"SubPel7", kSatd | kHexagon | kSub8x8, kNoPreset, 7},
    {"Screen", kScreen},
    {"ScreenPreset2", kScreen | kCabac, 2},
    {"ScreenOptimised", kScreen | kScreenOpt | kCabac | kSub8x8 | kHexagon},
};
INSTANTIATE_TEST_SUITE_P(, EveryTool, testing::ValuesIn(kToolSettings), NameOf);

class EveryQp : public testing::TestWithParam<Setting> {};

TEST_P(EveryQp, IsExact) {
  const Clip clip = MakeClip(Scene::kMixed, 128, 96, 5);
  Batch batch;
  // These are all the QPs that H.264 has for 8-bit video.
  for (int qp = 0; qp <= 51; ++qp) {
    SCOPED_TRACE(qp);
    SvcEncodeParamExt param = GetParam().Apply(FixedQpParams(clip, qp));
    // Adaptive quantisation would move macroblocks away from the QP this round is meant to test.
    param.bEnableAdaptiveQuant = false;
    if (GetParam().preset != kNoPreset) {  // The others go through the filter's tables unshifted.
      // Every fourth QP gets a chroma offset within the legal -12 to 12: 3 gives -9, 23 gives 11
      // and 51 gives -11.
      param.iChromaQpOffset = qp % 4 == 3 ? qp % 25 - 12 : 0;
      // The two filter offsets cycle with periods of 13 and 11, so no two QPs share a pair. Alpha
      // runs from -6 to 6 and beta from 6 down to -4.
      param.iLoopFilterAlphaC0Offset = qp % 13 - 6;
      param.iLoopFilterBetaOffset = 6 - qp % 11;
    }
    batch.Add(clip, param);
  }
  EXPECT_TRUE(batch.IsExact());
}

// The first two have no preset and so keep the offsets of the base parameters, while the last two
// go through the shifted ones.
const Setting kQpSettings[] = {
    {"Cavlc", kSub8x8},
    {"Cabac", kCabac | kSub8x8},
    {"CavlcPreset2", 0, 2},
    {"CabacPreset2", kCabac, 2},
};
INSTANTIATE_TEST_SUITE_P(, EveryQp, testing::ValuesIn(kQpSettings), NameOf);

class EachEntropyCoder : public testing::TestWithParam<Setting> {};

TEST_P(EachEntropyCoder, KeepsSizeLimitedSlicesWithinTheirBudget) {
  constexpr int kBudget = 500;
  const Clip clip = MakeClip(Scene::kMixed, 320, 192, 5);
  Batch batch;
  for (const int threads : {1, 3}) {
    for (const int deblocking : {h264::kDeblockEverywhere, h264::kDeblockInsideSlices}) {
      SvcEncodeParamExt param = GetParam().Apply(FixedQpParams(clip, 30));
      param.sSpatialLayers[0].sSliceArgument = {.uiSliceMode = h264::SM_SIZELIMITED_SLICE,
                                                .uiSliceSizeConstraint = kBudget};
      param.iMultipleThreadIdc = threads;
      param.iLoopFilterDisableIdc = deblocking;
      for (const EncodedPicture& picture : batch.Add(clip, param).pictures) {
        // Each thread's share makes at least one slice, so more slices than threads proves that
        // the budget has split a share.
        EXPECT_GT(std::ssize(picture.slice_sizes), threads);
        // Only the last macroblock of a thread's share is never moved on.
        EXPECT_LE(std::ranges::count_if(picture.slice_sizes, [](int n) { return n > kBudget; }),
                  threads);
      }
    }
  }
  EXPECT_TRUE(batch.IsExact());
}

TEST_P(EachEntropyCoder, IsExactInNarrowAndCroppedPictures) {
  // From a single macroblock to pictures one macroblock wide or high, where neighbours are missing
  // on several sides. 50x34 is no multiple of 16, so it is coded as 64x48 and cropped.
  for (const auto& [width, height] : {std::pair{16, 16}, {16, 80}, {48, 16}, {50, 34}}) {
    const Clip clip = MakeClip(Scene::kPan, width, height, 10);
    // Each size needs its own batch, as a batch can be split into pictures of one size only.
    Batch batch;
    for (const unsigned tools : {0u, unsigned{kScreen}}) {
      // The parameter is shared and constant, so the screen flag goes into a copy.
      Setting setting = GetParam();
      setting.tools |= tools;
      batch.Add(clip, setting.Apply(FixedQpParams(clip)));
    }
    EXPECT_TRUE(batch.IsExact()) << width << "x" << height;
  }
}

// A step from black to white gives a DC level beyond CAVLC's escape code at the lowest QPs.
TEST_P(EachEntropyCoder, CodesExtremeLevels) {
  Clip clip = MakeClip(Scene::kPan, 64, 48, 3);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < std::ssize(clip.frames[t]); ++i) {
      // Draws a luma checkerboard of 16x16 squares. A row has four runs of 16, so the parity of i
      // / 16 follows the column, and i / 1024 is the row of macroblocks. Sample 0 is black, 16 is
      // white and so is 1024. Adding t swaps the colours in each picture, so the same place in the
      // previous one predicts badly.
      clip.frames[t][i] = (i / 16 + i / (64 * 16) + t) % 2 == 0 ? 0 : 255;
    }
  }
  SvcEncodeParamExt param = GetParam().Apply(FixedQpParams(clip, 0));
  param.bEnableAdaptiveQuant = false;
  const EncodedClip encoded = Encode(clip, param);
  EXPECT_TRUE(DecodesExactly(clip, encoded));
  // A clipped level would still decode exactly, because the encoder reconstructs from the same
  // clipped value. Only the distance from the source shows it.
  EXPECT_GT(LumaPsnr(clip, encoded.recon[0]), 50);
}

TEST_P(EachEntropyCoder, PredictsAPanCheaply) {
  const Clip clip = MakeClip(Scene::kPan, 320, 192, 6);
  const EncodedClip encoded = Encode(clip, GetParam().Apply(FixedQpParams(clip, 26)));
  EXPECT_GT(LumaPsnr(clip, encoded.recon[0]), 35);
  ASSERT_EQ(encoded.pictures.size(), 6u);
  // The first picture has nothing to be predicted from, so it serves as the measure for the five
  // that follow.
  for (const EncodedPicture& picture : std::span(encoded.pictures).subspan(1)) {
    EXPECT_LT(picture.bytes.size(), encoded.pictures[0].bytes.size() / 3);
  }
}

const Setting kEntropySettings[] = {
    {"Cavlc"}, {"Cabac", kCabac}, {"CavlcPreset2", 0, 2}, {"CabacPreset2", kCabac, 2}};
INSTANTIATE_TEST_SUITE_P(, EachEntropyCoder, testing::ValuesIn(kEntropySettings), NameOf);

// Vectors far outside the picture make interpolation read the very edge of the reference's border.
TEST(FastMotion, IsExactAtThePictureEdges) {
  const Clip slow = MakeClip(Scene::kPan, 96, 64, 60);
  Clip clip = {slow.width, slow.height};
  // The steps grow from 1 to 16 frames of the slow pan and then turn back, so motion speeds up and
  // reverses. Index 59 is the last frame there is.
  for (const int t : {0, 1, 3, 7, 13, 21, 31, 43, 59, 45, 33, 23, 15, 9, 0}) {
    clip.frames.push_back(slow.frames[t]);
  }
  Batch batch;
  for (const Setting& setting : kToolSettings) {
    SvcEncodeParamExt param = setting.Apply(FixedQpParams(clip, 34));
    // A jump taken for a scene change would be coded without reference to earlier pictures, and no
    // vector would reach the border.
    param.bEnableSceneChangeDetect = false;
    batch.Add(clip, param);
  }
  EXPECT_TRUE(batch.IsExact());
}

TEST(SpatialLayers, TopLayerGuidedByTheLowerOneIsExact) {
  const Clip clip = MakeClip(Scene::kMovingObject, 192, 128, 8);
  for (const int divisor : {2, 4}) {
    SvcEncodeParamExt param = FixedQpParams(clip);
    param.iSpatialLayerNum = 2;
    // Each layer becomes a plain AVC stream of its own, so the top one can be decoded without the
    // lower one.
    param.bSimulcastAVC = true;
    for (int layer = 0; layer < 2; ++layer) {
      // Layer 0 is the small one, 96x64 or 48x32, and layer 1 has the full size of the clip.
      param.sSpatialLayers[layer].iVideoWidth = clip.width / (layer == 0 ? divisor : 1);
      param.sSpatialLayers[layer].iVideoHeight = clip.height / (layer == 0 ? divisor : 1);
    }
    const EncodedClip encoded = Encode(clip, param);
    EXPECT_TRUE(DecodesTo(encoded.layer_streams[1], encoded.recon[1], clip.width, clip.height));
  }
}

TEST(PusherSettings, AreExactOnTheRealClip) {
  const Clip clip = RealClip(1280, 720, 12);
  for (const int threads : {1, 4}) {
    const h264::PusherStream stream = {.width = clip.width,
                                       .height = clip.height,
                                       .bitrate = 1'500'000,
                                       .key_frame_interval = 8,
                                       .threads = threads};
    EXPECT_TRUE(DecodesExactly(clip, Encode(clip, h264::PusherEncodeParams(stream)))) << threads;
  }
}

TEST(ScreenContent, FindsWhatHasScrolledOrJumped) {
  const Clip clip = MakeClip(Scene::kScrollingText, 320, 192, 8);
  const auto predicted_bytes = [&](const Setting& setting) {
    SvcEncodeParamExt param = setting.Apply(FixedQpParams(clip));
    // Scene change detection follows the screen flag, so the camera setting runs without it.
    param.bEnableSceneChangeDetect = (setting.tools & kScreen) != 0;
    const EncodedClip encoded = Encode(clip, param, {.keep_recon = false});
    // Taking off the first picture leaves the bytes of the predicted ones, where finding scrolled
    // content pays.
    return encoded.stream.size() - encoded.pictures.at(0).bytes.size();
  };
  EXPECT_LT(predicted_bytes({"", kScreen}), predicted_bytes({""}) / 2);
}

// No outside decoder knows this extension, so only its effect can be checked.
TEST(ScreenContent, BlockCopyShrinksRepeatedTextAndRepeats) {
  const Clip clip = MakeClip(Scene::kScrollingText, 320, 192, 6);
  const unsigned tools = kScreen | kScreenOpt | kCabac | kSub8x8;
  const EncodedClip plain = Encode(clip, Setting{"", tools}.Apply(FixedQpParams(clip)));
  SvcEncodeParamExt param = Setting{"", tools | kBlockCopy}.Apply(FixedQpParams(clip));
  const EncodedClip copied = Encode(clip, param);
  // The first picture has no earlier one to refer to, so the saving must come from copying within
  // the picture itself.
  EXPECT_LT(copied.pictures.at(0).bytes.size(), plain.pictures.at(0).bytes.size() * 3 / 4);
  // Allows a loss of at most 1 dB, so the smaller size cannot simply be bought with quality.
  EXPECT_GT(LumaPsnr(clip, copied.recon[0]), LumaPsnr(clip, plain.recon[0]) - 1);

  // Three threads get one slice each. The second run uses the portable kernels, so equal bytes
  // show that neither the kernels nor the timing of the threads affects the result.
  param.iMultipleThreadIdc = 3;
  param.sSpatialLayers[0].sSliceArgument = {.uiSliceMode = h264::SM_FIXEDSLCNUM_SLICE,
                                            .iSliceNum = 3};
  const Bytes threaded = Encode(clip, param).stream;
  param.uiCpuFeatureMask = h264::kCpuMaskPortable;
  EXPECT_TRUE(Encode(clip, param).stream == threaded);
}

}  // namespace
}  // namespace nexo::test
