// The encoder object as its caller meets it: parameters, errors, rate control and memory.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "h264/encoder/params/presets.h"
#include "h264/encoder/stream_harness.h"
#include "h264/encoder/syntax/nal_unit.h"

namespace {
// Raised by the throwing operator new alone. The library's array form calls that one too, so
// vectors and array allocations are counted with the rest.
std::atomic<int> allocations = 0;
}

[[gnu::noinline]] void* operator new(size_t size) {
  ++allocations;
  if (void* block = std::malloc(size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size);
}
// Every block above comes from malloc, so both forms of delete have to hand it to free.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace nexo::test {
namespace {

using namespace h264;  // NOLINT
using Param = SvcEncodeParamExt;

// The encoder comes back uninitialised: the caller has to pass InitializeExt before it can encode.
std::unique_ptr<ISVCEncoder> QuietEncoder() {
  auto encoder = MakeSvcEncoder();
  const int level = 0;
  encoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &level);
  return encoder;
}

// The picture count over the frame rate is the duration, so skipped pictures take up time although
// they add few bits or none. At least one picture is needed.
double BitsPerSecond(const EncodedClip& encoded) {
  return 8.0 * encoded.stream.size() * Clip::kFrameRate / encoded.pictures.size();
}

TEST(H264Syntax, LongestCodeAndEmulationPrevention) {
  uint8_t rbsp[16] = {};
  SBitWriter writer(rbsp);
  SNalRecord nal = OpenNalRecord(writer, kNalIdrSlice, kNalRefHighest);
  // These seven zeros and the sixteen that open the next code put its one at the end of the third
  // byte. The payload becomes 0 0 1 0 0 4, which is exactly 48 bits.
  AppendBits(writer, 7, 0);
  AppendUe(writer, 65535);  // Sixteen zeros, a one, sixteen zeros.
  // After two zero bytes, 4 is the smallest value that needs no escape, while the 1 before it does
  // need one. A single 3 is therefore inserted.
  AppendBits(writer, 8, 4);
  FlushToByte(writer);
  CloseNalRecord(writer, nal);

  Bytes packed(16);
  int32_t length = 0;
  // The packed unit takes only 12 bytes, yet 15 are refused and 16 accepted: room is judged by an
  // upper bound, not by the length that results.
  EXPECT_EQ(PackNalAnnexB(nal, {}, std::span(packed).first(15), length), EncResultNoResources);
  ASSERT_EQ(PackNalAnnexB(nal, {}, packed, length), EncResultOk);
  packed.resize(length);
  EXPECT_EQ(packed, (Bytes{0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 4}));
}

TEST(H264Encoder, CorrectsOrRefusesParameters) {
  const Clip size{.width = 320, .height = 240};
  const auto encoder = QuietEncoder();
  Param param = BitrateParams(size, 500'000);
  param.iTemporalLayerNum = 3;
  param.uiIntraPeriod = 10;
  param.sSpatialLayers[0].sSliceArgument = {SM_FIXEDSLCNUM_SLICE, 8};
  ASSERT_EQ(encoder->InitializeExt(&param), cmResultOk);
  ASSERT_EQ(encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param), cmResultOk);
  // Three temporal layers repeat every four pictures, so a period of 10 goes up to the next
  // multiple of four.
  EXPECT_EQ(param.uiIntraPeriod, 12u);
  EXPECT_EQ(param.iNumRefFrame, 2);
  EXPECT_EQ(param.sSpatialLayers[0].sSliceArgument.iSliceNum, 6);
  // The picture has 20 x 15 = 300 macroblocks. The last of the six slices takes 100 of them, which
  // leaves 200 for the first five.
  EXPECT_EQ(param.sSpatialLayers[0].sSliceArgument.uiSliceMbNum[5], 100);

  const std::function<void(Param&)> faults[] = {
      [](Param& p) { p.iTargetBitrate = 0; },
      [](Param& p) { p.iPicWidth = p.sSpatialLayers[0].iVideoWidth = INT32_MAX; },
      [](Param& p) { p.iUsageType = static_cast<UsageType>(2); },
      [](Param& p) { p.sSpatialLayers[0].fFrameRate = 10; },  // Needs a second temporal layer.
      [](Param& p) { p.iTemporalLayerNum = 4, p.iNumRefFrame = 1; },
      [](Param& p) {
        // The values are the mode, the slice count, the macroblocks per slice and the size limit.
        // It is the limit of 400 that gets refused.
        p.sSpatialLayers[0].sSliceArgument = {SM_SIZELIMITED_SLICE, 0, {}, 400};
      },
  };
  for (const auto& fault : faults) {
    // Each fault starts from good parameters, so the refusal can only come from that one change.
    param = BitrateParams(size, 500'000);
    fault(param);
    EXPECT_EQ(encoder->InitializeExt(&param), cmInitParaError) << &fault - faults;
    // A refused call also ends the earlier successful initialisation: the encoder does not fall
    // back to its old parameters.
    EXPECT_EQ(encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param), cmNotInitialized);
  }
}

TEST(H264Encoder, BadCallsFailAndTheStreamGoesOn) {
  const Clip clip = MakeClip(Scene::kPan, 64, 48, 1);
  const Param param = BitrateParams(clip, 500'000);
  const auto encoder = QuietEncoder();
  FrameBsInfo output;
  // Each call damages a fresh description of the same picture, so one fault does not carry over
  // into the next call.
  const auto encode = [&](const std::function<void(SourcePicture&)>& damage) {
    SourcePicture picture = clip.Picture(0);
    damage(picture);
    return encoder->EncodeFrame(&picture, &output);
  };
  EXPECT_EQ(encode([](auto&) {}), cmInitParaError);
  ASSERT_EQ(encoder->InitializeExt(&param), cmResultOk);
  EXPECT_EQ(encode([](auto&) {}), cmResultOk);
  EXPECT_EQ(encode([](auto& p) { p.iColorFormat = 24; }), cmInitParaError);
  EXPECT_EQ(encode([](auto& p) { p.pPlane[1] = nullptr; }), cmInitParaError);
  // One sample short of a macroblock's width.
  EXPECT_EQ(encode([](auto& p) { p.iPicWidth = 15; }), cmUnsupportedSize);
  // A row of 64 samples cannot fit in a stride of 8.
  EXPECT_EQ(encode([](auto& p) { p.iStride[0] = 8; }), cmUnknownFailure);
  EXPECT_EQ(encode([](auto&) {}), cmResultOk);
  // A good picture was already coded above, so this one could have been predicted from it. An IDR
  // picture shows that the stream starts afresh after the failures.
  EXPECT_EQ(output.eFrameType, videoFrameTypeIDR);

  // One request serves all four options, since the layer index of -1 in front is what each has to
  // refuse.
  const BitrateRequest negative_layer{-1, 1000};
  for (const int option : {ENCODER_OPTION_BITRATE, ENCODER_OPTION_MAX_BITRATE,
                           ENCODER_OPTION_PROFILE, ENCODER_OPTION_LEVEL}) {
    EXPECT_EQ(encoder->SetOption(option, &negative_layer), cmInitParaError);
  }
}

// The low five bits of the header byte hold the unit type: 0x65 gives 5, an IDR slice. The index
// relies on a start code of four bytes.
int NalTypeOf(const LayerBsInfo& layer) { return layer.pPayload[4] & 31; }  // Past the start code.

// An encoder with the picture size in its PPS, which has coded the first picture of `clip`.
std::unique_ptr<ISVCEncoder> StartResizable(Param param, const Clip& clip) {
  param.bEnableRCC = true;
  // A skipped picture would leave no units to look at, and a detected scene change could bring in
  // the IDR picture that the callers want to rule out.
  param.bEnableFrameSkip = param.bEnableSceneChangeDetect = false;
  auto encoder = QuietEncoder();
  // ASSERT macros return without a value, so a function that returns the encoder has to use
  // EXPECT.
  EXPECT_EQ(encoder->InitializeExt(&param), cmResultOk);
  const SourcePicture picture = clip.Picture(0);
  FrameBsInfo output;
  EXPECT_EQ(encoder->EncodeFrame(&picture, &output), cmResultOk);
  return encoder;
}

// No standard decoder follows this, so the encoder's own PSNR is the judge.
TEST(H264Encoder, ChangesResolutionWithoutAnIdrPicture) {
  const Clip first = MakeClip(Scene::kPan, 176, 144, 2);
  Param param = BitrateParams(first, 2'000'000);
  ApplyEncodingPreset(param, kSlowestPreset);
  // Without this the encoder does not have to fill in fPsnrY, which is read below.
  param.bCalcPSNR = true;
  const auto encoder = StartResizable(param, first);
  FrameBsInfo output;

  const Resolution too_large{8192, 8192};
  // The refusal must leave the encoder usable, because the same object goes on to the two valid
  // sizes.
  EXPECT_EQ(encoder->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &too_large), cmInitParaError);
  // First a smaller size that is not a multiple of 16 either way, then one larger than the encoder
  // was started with, so buffers have to serve growth as well.
  for (const Resolution size : {Resolution{90, 70}, Resolution{320, 240}}) {
    const Clip clip = MakeClip(Scene::kPan, size.iWidth, size.iHeight, 1);
    ASSERT_EQ(encoder->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size), cmResultOk);
    const SourcePicture picture = clip.Picture(0);
    ASSERT_EQ(encoder->EncodeFrame(&picture, &output), cmResultOk);
    ASSERT_EQ(output.iLayerNum, 2);
    EXPECT_EQ(NalTypeOf(output.sLayerInfo[0]), kNalPps);
    EXPECT_EQ(NalTypeOf(output.sLayerInfo[1]), kNalSliceAfterNewPps);
    EXPECT_GT(output.fPsnrY, 30);
  }
}

// The first id a PPS unit carries, read from its Exp-Golomb code.
uint32_t PpsIdOf(const LayerBsInfo& layer) {
  // Emulation prevention bytes are not removed here, which is fine for small ids: their code ends
  // before an escape could appear.
  const uint8_t* rbsp = layer.pPayload + 5;  // Past the start code and the unit header.
  int zeros = 0;
  const auto bit = [&](int i) { return (rbsp[i / 8] >> (7 - i % 8)) & 1; };
  while (bit(zeros) == 0) ++zeros;
  // As many bits follow the one as there were zeros before it. 1 gives 0, 010 gives 2 - 1 + 0 = 1,
  // and 00101 gives 4 - 1 + 1 = 4.
  uint32_t suffix = 0;
  for (int i = 0; i < zeros; ++i) suffix = suffix << 1 | bit(zeros + 1 + i);
  return (1u << zeros) - 1 + suffix;
}

// A decoder that asks for recovery names the PPS it holds: the one before the current is sent
// again under its id, one further back leaves only an IDR picture.
TEST(H264Encoder, RecoveryResendsAPpsTheDecoderMissed) {
  const Clip first = MakeClip(Scene::kPan, 176, 144, 4);
  const Clip resized = MakeClip(Scene::kPan, 160, 128, 4);
  // By the time of the request the encoder has sent PPS 0 with the first size and PPS 1 with the
  // second. Holding 1 needs nothing but a P picture, 0 is one behind, and 5 names neither.
  const struct {
    uint32_t held_pps;
    FrameType type;
    NalUnitType first_unit;
  } cases[] = {{1, videoFrameTypeP, kNalSlice},
               {0, videoFrameTypeP, kNalPps},
               {5, videoFrameTypeIDR, kNalSps}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_pps);
    Param param = BitrateParams(first, 500'000);
    param.bEnableLongTermReference = true;
    const auto encoder = StartResizable(param, first);
    const Resolution size{resized.width, resized.height};
    ASSERT_EQ(encoder->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size), cmResultOk);
    FrameBsInfo output;
    SourcePicture picture = resized.Picture(0);
    ASSERT_EQ(encoder->EncodeFrame(&picture, &output), cmResultOk);
    ASSERT_EQ(NalTypeOf(output.sLayerInfo[0]), kNalPps);
    ASSERT_EQ(PpsIdOf(output.sLayerInfo[0]), 1u);

    // The IDR id comes from the picture just coded, so the request speaks of the sequence the
    // encoder is in now.
    const LtrRecoveryRequest request{.uiIDRPicId = output.uiIdrPicId, .uiPPSId = c.held_pps};
    ASSERT_EQ(encoder->SetOption(ENCODER_OPTION_LTR_RECOVER_REQ, &request), cmResultOk);
    picture = resized.Picture(1);
    ASSERT_EQ(encoder->EncodeFrame(&picture, &output), cmResultOk);
    EXPECT_EQ(output.eFrameType, c.type);
    const LayerBsInfo& layer = output.sLayerInfo[0];
    EXPECT_EQ(NalTypeOf(layer), c.first_unit);
    if (c.first_unit == kNalPps) {
      EXPECT_EQ(PpsIdOf(layer), 1u);
    }
  }
}

TEST(H264Encoder, AllocatesNothingOnceRunning) {
  const Clip clip = MakeClip(Scene::kPan, 176, 144, 20);
  for (const UsageType usage : {USAGE_CAMERA, USAGE_SCREEN_CONTENT}) {
    Param param = BitrateParams(clip, 400'000);
    param.iUsageType = usage;
    param.uiIntraPeriod = 8;
    param.iTemporalLayerNum = 3;
    param.bEnableLongTermReference = true;
    const auto encoder = QuietEncoder();
    ASSERT_EQ(encoder->InitializeExt(&param), cmResultOk);
    FrameBsInfo output;
    for (int i = 0; i < std::ssize(clip.frames); ++i) {
      // The first two pictures may still allocate. Counting covers pictures 2 to 19, and with an
      // intra period of 8 that includes the intra pictures at 8 and 16, so a restart has to reuse
      // its memory too.
      if (i == 2) allocations = 0;
      const SourcePicture picture = clip.Picture(i);
      ASSERT_EQ(encoder->EncodeFrame(&picture, &output), cmResultOk);
    }
    EXPECT_EQ(allocations, 0);
  }
}

TEST(H264RateControl, EveryBitrateModeMeetsItsTarget) {
  const Clip clip = RealClip(320, 240, 160);
  for (const RateControlMode mode : {RC_QUALITY_MODE, RC_BITRATE_MODE, RC_TIMESTAMP_MODE}) {
    Param param = BitrateParams(clip, 250'000);
    param.iRCMode = mode;
    // The 160 pictures hold four intra periods, so the large intra pictures have to be paid for
    // within the 10 percent allowed.
    param.uiIntraPeriod = 40;
    EXPECT_NEAR(BitsPerSecond(Encode(clip, param, {.keep_recon = false})), 250'000, 25'000) << mode;
  }
}

TEST(H264RateControl, SkipsPicturesThatTheCoarsestQpCannotFit) {
  const Clip clip = MakeClip(Scene::kMixed, 176, 144, 30);
  const EncodedClip encoded = Encode(clip, BitrateParams(clip, 30'000));
  EXPECT_GT(std::ranges::count(encoded.pictures, videoFrameTypeSkipped, &EncodedPicture::type), 5);
  // Leaving pictures out must not upset the references of those that follow.
  EXPECT_TRUE(DecodesExactly(clip, encoded));
}

TEST(H264RateControl, DeliveryFeedbackStepsTheQp) {
  const Clip clip = MakeClip(Scene::kPan, 64, 48, 6);
  Param param = BitrateParams(clip, 100'000);
  param.iRCMode = RC_DELIVERY_FEEDBACK_MODE;
  std::vector<uint32_t> qps;
  Encode(clip, param, {.before_picture = [&](ISVCEncoder& encoder, int picture) {
           EncoderStatistics statistics;
           encoder.GetOption(ENCODER_OPTION_GET_STATISTICS, &statistics);
           // The statistics describe the picture before this one, so picture 0 has nothing to
           // record and six pictures give five values.
           if (picture > 0) qps.push_back(statistics.uiAverageFrameQP);
           const DeliveryStatus status{picture < 3};
           encoder.SetOption(ENCODER_OPTION_DELIVERY_STATUS, &status);
         }});
  // Each delivered picture lowers the QP by one and each lost one raises it by two. The reports
  // before pictures 0 to 2 lead to 25, 24, 23, and those before 3 and 4 to 25 and 27. The effect
  // of the last report is not recorded.
  EXPECT_EQ(qps, (std::vector<uint32_t>{25, 24, 23, 25, 27}));
}

}  // namespace
}  // namespace nexo::test
