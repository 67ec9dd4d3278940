// Layers, references, slices, threads and changes in mid-stream, with ffmpeg as the judge.

#include <algorithm>
#include <functional>

#include "h264/encoder/stream_harness.h"
#include "h264/encoder/syntax/parameter_sets.h"

namespace nexo::test {
namespace {

using namespace h264;  // NOLINT
using Param = SvcEncodeParamExt;

// The tests encode made clips with some part of the encoder's configuration varied and let ffmpeg
// decode the result. The judgement is a byte comparison with the encoder's own reconstruction,
// except in the test of wrapping numbers, where the source pictures take its place. Encode calls a
// hook before a picture goes in, and Set and Reconfigure work through that hook to change an
// encoder that is already running. SurvivorsDecode repeats the comparison with pictures taken out
// of the stream, which shows that the rest do not predict from them. The number of IDR pictures
// tells whether the encoder coped without restarting the sequence.
constexpr int kWidth = 176;
constexpr int kHeight = 144;
// 25344 luma samples and two chroma planes of a quarter of that make 38016 bytes. SurvivorsDecode
// steps through a reconstruction by this amount, so it serves only clips of kWidth by kHeight.
constexpr size_t kPictureBytes = kWidth * kHeight * 3 / 2;

// T is deduced from the argument, and the option gets its address, so the literal at the call
// decides the type that the encoder is given: true passes a bool, 6 an int.
template <typename T>
void Set(ISVCEncoder& encoder, EncoderOption option, const T& value) {
  EXPECT_EQ(encoder.SetOption(option, &value), cmResultOk) << "option " << option;
}

// Reads the running configuration, changes it and sets it as a whole, so a test names only the
// fields it is about. The assertion inside ends this function alone; the calling test goes on and
// is reported as failed.
void Reconfigure(ISVCEncoder& encoder, const std::function<void(Param&)>& change) {
  Param param;
  ASSERT_EQ(encoder.GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param), cmResultOk);
  // The reference count goes back to automatic and the level is cleared, so that both can follow
  // the change. Left as read, they would go back as fixed demands: a count that fits two temporal
  // layers might not fit four.
  param.iNumRefFrame = kAutoReferenceCount;
  param.sSpatialLayers[0].uiLevelIdc = 0;
  change(param);
  Set(encoder, ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, param);
}

// The picture that opens the stream counts too, so a result of 1 means that no later picture was
// an IDR.
int CountIdrs(const EncodedClip& encoded) {
  return std::ranges::count(encoded.pictures, videoFrameTypeIDR, &EncodedPicture::type);
}

// Whether the pictures that `arrives` lets through still decode to their reconstructions.
testing::AssertionResult SurvivorsDecode(const EncodedClip& encoded,
                                         const std::function<bool(int)>& arrives) {
  Bytes stream;
  Bytes recon;
  for (int i = 0; i < std::ssize(encoded.pictures); ++i) {
    if (!arrives(i)) continue;
    const Bytes& bytes = encoded.pictures[i].bytes;
    // Reconstructions lie end to end in coding order, so picture 3 starts at byte 114048. This
    // holds only if the run kept its reconstructions and every picture of the clip has one.
    const auto picture = encoded.recon[0].begin() + i * kPictureBytes;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    recon.insert(recon.end(), picture, picture + kPictureBytes);
  }
  return DecodesTo(stream, recon, kWidth, kHeight);
}

TEST(H264Structure, UpperTemporalLayersCanBeDropped) {
  const Clip clip = MakeClip(Scene::kPan, kWidth, kHeight, 20);
  for (int layers = 2; layers <= kMaxTemporalLayers; ++layers) {
    SCOPED_TRACE(layers);
    Param param = FixedQpParams(clip);
    param.iTemporalLayerNum = layers;
    const EncodedClip encoded = Encode(clip, param);
    EXPECT_TRUE(DecodesExactly(clip, encoded));
    // Picture 1 belongs to the highest layer whatever their number, which confirms that the
    // encoder took the requested count before the dropping below is tried.
    EXPECT_EQ(encoded.pictures[1].temporal_id, layers - 1);
    // Layer 0 has to decode without the others. One reference from it to a dropped picture would
    // make the reconstructions differ or draw a message from ffmpeg.
    EXPECT_TRUE(
        SurvivorsDecode(encoded, [&](int i) { return encoded.pictures[i].temporal_id == 0; }));
    // Collecting reconstructions is a service to the test and must not influence the coding, so a
    // run without it has to give the same bytes.
    EXPECT_EQ(Encode(clip, param, {.keep_recon = false}).stream, encoded.stream);
  }
}

TEST(H264Structure, SimulcastLayersAreStreamsOfTheirOwn) {
  const Clip clip = MakeClip(Scene::kPan, kWidth, kHeight, 20);
  Param param = FixedQpParams(clip);
  param.bSimulcastAVC = true;
  param.iSpatialLayerNum = param.iTemporalLayerNum = 2;
  param.uiIntraPeriod = 8;
  // The lower layer halves both the size and the rate, so it takes only every second picture of
  // the clip.
  param.sSpatialLayers[0] = {.iVideoWidth = 88, .iVideoHeight = 72, .fFrameRate = 10};
  param.sSpatialLayers[1] = {.iVideoWidth = kWidth, .iVideoHeight = kHeight, .fFrameRate = 20};
  const EncodedClip encoded = Encode(clip, param);
  EXPECT_TRUE(DecodesTo(encoded.layer_streams[0], encoded.recon[0], 88, 72));
  EXPECT_TRUE(DecodesTo(encoded.layer_streams[1], encoded.recon[1], kWidth, kHeight));
  // Twenty pictures at 20 per second leave ten at 10 per second, and an 88x72 picture has 9504
  // bytes, a quarter of kPictureBytes. The size check catches a layer that ran at the full rate,
  // which the decoding alone would accept.
  EXPECT_EQ(encoded.recon[0].size(), 10 * kPictureBytes / 4);

  // With simulcast off, only the base layer's units are given to ffmpeg, because an upper layer
  // may now depend on the one below it.
  param.bSimulcastAVC = false;
  const EncodedClip scalable = Encode(clip, param);
  EXPECT_TRUE(DecodesTo(scalable.layer_streams[0], scalable.recon[0], 88, 72));
}

TEST(H264Structure, ThreadsGiveTheStreamOfOneThread) {
  const Clip clip = MakeClip(Scene::kMixed, kWidth, kHeight, 6);
  // A picture has 11 by 9, that is 99, macroblocks. The last layout names very uneven slices of 1,
  // 2, 3 and 90, which puts the threads far out of step with each other.
  const SvcSliceArgument layouts[] = {
      {.uiSliceMode = SM_FIXEDSLCNUM_SLICE, .iSliceNum = 4},
      {.uiSliceMode = SM_RASTER_SLICE},
      {.uiSliceMode = SM_RASTER_SLICE, .uiSliceMbNum = {1, 2, 3, 90}},
  };
  for (const SvcSliceArgument& layout : layouts) {
    SCOPED_TRACE(layout.uiSliceMode);
    Param param = BitrateParams(clip, 900'000);
    param.iEntropyCodingModeFlag = layout.uiSliceMode == SM_FIXEDSLCNUM_SLICE;
    // Deblocking across slice borders would need samples of a neighbouring slice. The setting goes
    // to both runs, so that they differ in the number of threads alone.
    param.iLoopFilterDisableIdc = kDeblockInsideSlices;
    param.sSpatialLayers[0].sSliceArgument = layout;
    const EncodedClip alone = Encode(clip, param);
    EXPECT_TRUE(DecodesExactly(clip, alone));
    param.iMultipleThreadIdc = 4;
    const EncodedClip threaded = Encode(clip, param);
    // The streams agree only if rate control, too, is independent of the order in which the
    // threads finish their slices.
    EXPECT_EQ(threaded.stream, alone.stream);
    EXPECT_EQ(threaded.recon[0], alone.recon[0]);
  }
}

TEST(H264Structure, BalancedAndSizeLimitedSlicesOnThreads) {
  const Clip clip = MakeClip(Scene::kMixed, kWidth, kHeight, 8);
  Param param = FixedQpParams(clip, 30);
  param.iMultipleThreadIdc = 4;
  // Balancing makes the slice borders depend on how long the threads took, so two runs may differ.
  // The test therefore compares each stream with its own reconstruction and not with another run.
  param.bBalanceSliceLoad = true;
  param.sSpatialLayers[0].sSliceArgument = {.uiSliceMode = SM_FIXEDSLCNUM_SLICE, .iSliceNum = 4};
  EXPECT_TRUE(DecodesExactly(clip, Encode(clip, param)));

  param.sSpatialLayers[0].sSliceArgument = {.uiSliceMode = SM_SIZELIMITED_SLICE,
                                            .uiSliceSizeConstraint = 700};
  const EncodedClip limited = Encode(clip, param);
  EXPECT_TRUE(DecodesExactly(clip, limited));
  // More slices than the four threads, so the threads have to take on further slices within one
  // picture.
  EXPECT_GT(limited.pictures[0].slice_sizes.size(), 4u);
}

TEST(H264Structure, LongTermReferencesStayInStepWithTheDecoder) {
  const struct {
    UsageType usage;
    bool long_term, initiative, lossless;
  } cases[] = {{USAGE_CAMERA, true, false, false},
               {USAGE_CAMERA, true, true, false},
               {USAGE_SCREEN_CONTENT, false, false, false},
               {USAGE_SCREEN_CONTENT, true, true, true},
               {USAGE_SCREEN_CONTENT, true, false, true}};
  const Clip clip = MakeClip(Scene::kScrollingText, kWidth, kHeight, 50);
  for (const auto& c : cases) {
    for (const int layers : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "case " << &c - cases << ", layers " << layers);
      Param param = FixedQpParams(clip, 32);
      param.iUsageType = c.usage;
      param.iTemporalLayerNum = layers;
      // A detected scene change could start a new sequence at a jump of the scene, and the
      // references that are under test would be cleared. The count of one IDR below relies on
      // this.
      param.bEnableSceneChangeDetect = false;
      param.bEnableLongTermReference = c.long_term;
      param.bEncInitiativeLTR = c.initiative;
      param.bIsLosslessLink = c.lossless;
      param.iLtrMarkPeriod = 1;
      const EncodedClip encoded = Encode(clip, param);
      EXPECT_TRUE(DecodesExactly(clip, encoded));
      EXPECT_EQ(CountIdrs(encoded), 1);
    }
  }
}

// Picture 5 is marked as a long-term reference, and more follow as the decoder's feedback allows;
// at picture 12 the decoder asks for recovery, having lost every picture from `first_lost` on.
TEST(H264Structure, RecoversFromLossWithoutAnIdrPicture) {
  constexpr int kRecovery = 12;
  // One report from the decoder, delivered just before the picture with the given index is
  // encoded. With one IDR and one temporal layer, frame_num here equals the index of the marked
  // picture.
  struct Feedback {
    int before_picture;
    LtrFeedbackType type;
    int frame_num;
  };
  const struct {
    const char* name;
    std::vector<Feedback> feedback;
    int reference;  // The picture that the recovery picture predicts from.
    int first_lost;
  } cases[] = {
      {"none", {}, 0, 3},
      {"received", {{7, kLtrMarkingReceived, 5}}, 5, 8},
      // A lost marking is made again at once, not when its confirmation is overdue.
      {"lost", {{9, kLtrMarkingLost, 5}, {11, kLtrMarkingReceived, 10}}, 10, 11},
  };
  const Clip clip = MakeClip(Scene::kPan, kWidth, kHeight, 16);
  Param param = FixedQpParams(clip);
  param.bEnableLongTermReference = true;
  param.iLtrMarkPeriod = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feedback goes in ahead of a recovery request for the same picture, so the request can
    // already use a marking that was just confirmed.
    const auto decoder_reports = [&](ISVCEncoder& encoder, int picture) {
      for (const Feedback& f : c.feedback) {
        if (f.before_picture != picture) continue;
        Set(encoder, ENCODER_OPTION_LTR_MARK_FEEDBACK,
            LtrMarkingFeedback{
                .iRequestType = f.type, .uiIDRPicId = 1, .iLtrFrameNum = f.frame_num});
      }
      if (picture == kRecovery) {
        Set(encoder, ENCODER_OPTION_LTR_RECOVER_REQ, LtrRecoveryRequest{.uiIDRPicId = 1});
      }
    };
    const EncodedClip encoded = Encode(clip, param, {.before_picture = decoder_reports});
    EXPECT_EQ(CountIdrs(encoded), 1);
    // Order counts identify pictures here because there is a single IDR. In the case "received",
    // picture 12 has to name picture 5, although pictures 6 to 11 are nearer.
    EXPECT_EQ(encoded.pictures[kRecovery].ref_poc, encoded.pictures[c.reference].poc);
    EXPECT_TRUE(
        SurvivorsDecode(encoded, [&](int i) { return i < c.first_lost || i >= kRecovery; }));
  }
}

// Frame numbers and picture order counts wrap after kMaxFrameNum pictures, with or without
// long-term references; a recovery request past the wrap still finds its long-term picture.
TEST(H264Structure, FrameNumbersWrapWithoutAnIdrPicture) {
  constexpr int kRecovery = kMaxFrameNum + 3;
  const Clip scene = MakeClip(Scene::kMovingObject, 32, 32, 40);
  Clip clip = {scene.width, scene.height};
  // The scene of 40 pictures repeats until ten pictures after the recovery. The jump back at each
  // repeat is the reason to turn scene change detection off below.
  for (int i = 0; i < kRecovery + 10; ++i) clip.frames.push_back(scene.frames[i % 40]);
  for (const bool long_term : {false, true}) {
    SCOPED_TRACE(long_term);
    Param param = FixedQpParams(clip, 36);
    param.bEnableSceneChangeDetect = false;
    param.bEnableLongTermReference = param.bEncInitiativeLTR = long_term;
    param.iLtrMarkPeriod = 8;
    const auto request = [&](ISVCEncoder& encoder, int picture) {
      if (long_term && picture == kRecovery) {
        Set(encoder, ENCODER_OPTION_LTR_RECOVER_REQ, LtrRecoveryRequest{.uiIDRPicId = 1});
      }
    };
    // Too many pictures to collect their reconstructions, so a decoder without a message and a
    // picture close to its source are the judges.
    const EncodedClip encoded =
        Encode(clip, param, {.keep_recon = false, .before_picture = request});
    EXPECT_GT(LumaPsnr(clip, Decode(encoded.stream)), 30);
    EXPECT_EQ(CountIdrs(encoded), 1);
    if (long_term) {
      // Its reference comes from before the wrap of the order count.
      EXPECT_GT(encoded.pictures[kRecovery].ref_poc, encoded.pictures[kRecovery].poc);
    }
  }
}

TEST(H264Structure, ALargeDisposablePictureMovesToLayerZero) {
  // An odd index, which with two temporal layers would ordinarily belong to layer 1. The clip
  // changes from one scene to another exactly here, at a bitrate of about 625 bytes a picture.
  constexpr int kCut = 11;
  Clip clip = MakeClip(Scene::kMovingObject, kWidth, kHeight, kCut);
  for (Bytes& frame : MakeClip(Scene::kScrollingText, kWidth, kHeight, 5).frames) {
    clip.frames.push_back(frame);
  }
  for (const int cabac : {0, 1}) {
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "cabac " << cabac << ", threads " << threads);
      Param param = BitrateParams(clip, 100'000);
      param.iTemporalLayerNum = 2;
      param.bSceneChangeT0 = true;
      param.bEnableFrameSkip = false;
      param.iEntropyCodingModeFlag = cabac;
      param.iMultipleThreadIdc = threads;
      param.sSpatialLayers[0].sSliceArgument = {SM_FIXEDSLCNUM_SLICE, threads};
      const EncodedClip encoded = Encode(clip, param);
      EXPECT_EQ(encoded.pictures[kCut].temporal_id, 0);
      EXPECT_TRUE(DecodesExactly(clip, encoded));
      EXPECT_EQ(Encode(clip, param, {.keep_recon = false}).stream, encoded.stream);
    }
  }
}

TEST(H264Structure, OptionsInMidStream) {
  const struct {
    const char* name;
    // The count includes the first picture: 1 means that the change took effect within the
    // sequence, 2 that it made the encoder start a new one.
    int idrs;
    std::function<void(ISVCEncoder&)> change;
  } cases[] = {
      {"bitrate", 1,
       [](auto& e) {
         Set(e, ENCODER_OPTION_BITRATE, BitrateRequest{4, 900'000});
       }},
      {"fixed QP", 1, [](auto& e) { Set(e, ENCODER_OPTION_RC_MODE, RC_DISABLED_MODE); }},
      {"parameter sets", 1, [](auto& e) { Set(e, ENCODER_OPTION_INSERT_PARASET, true); }},
      {"references", 1, [](auto& e) { Set(e, ENCODER_OPTION_NUMBER_REF, 6); }},
      {"padding", 1, [](auto& e) { Set(e, ENCODER_PADDING_PADDING, 1); }},
      {"preset 1", 1, [](auto& e) { Set(e, ENCODER_OPTION_PRESET, 1); }},
      {"preset 2", 2, [](auto& e) { Set(e, ENCODER_OPTION_PRESET, 2); }},
      {"long-term", 2, [](auto& e) { Set(e, ENCODER_OPTION_LTR, LtrRequest{true}); }},
      {"forced", 2, [](auto& e) { e.ForceIntraFrame(true, -1); }},
      {"fewer layers", 1,
       [](auto& e) { Reconfigure(e, [](Param& p) { p.iTemporalLayerNum = 1; }); }},
      {"more layers", 2,
       [](auto& e) { Reconfigure(e, [](Param& p) { p.iTemporalLayerNum = 4; }); }},
      {"chroma QP", 2, [](auto& e) { Reconfigure(e, [](Param& p) { p.iChromaQpOffset = 5; }); }},
  };
  const Clip clip = MakeClip(Scene::kPan, kWidth, kHeight, 12);
  Param param = BitrateParams(clip, 300'000);
  param.iTemporalLayerNum = 2;
  param.bEnableFrameSkip = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedClip encoded =
        Encode(clip, param, {.before_picture = [&](ISVCEncoder& encoder, int picture) {
                 // Picture 5 is neither the first nor in layer 0, so the change meets an encoder
                 // with references in use.
                 if (picture == 5) c.change(encoder);
               }});
    EXPECT_TRUE(DecodesExactly(clip, encoded));
    EXPECT_EQ(CountIdrs(encoded), c.idrs);
  }
}

TEST(H264Structure, ParameterSetIdsWrapUnderEveryStrategy) {
  const Clip clip = MakeClip(Scene::kPan, 32, 32, 124);
  for (const ParameterSetIdStrategy strategy :
       {CONSTANT_ID, INCREASING_ID, SPS_LISTING, SPS_LISTING_PPS_INCREASING, SPS_AND_PPS_LISTING}) {
    SCOPED_TRACE(strategy);
    Param param = FixedQpParams(clip);
    param.eSpsPpsIdStrategy = strategy;
    // The 124 pictures make 62 intra periods, almost twice the 32 SPS ids that H.264 allows, so
    // increasing ids have to start again from the beginning.
    param.uiIntraPeriod = 2;
    // A second PPS, which a listing has to keep apart from the first.
    const auto change = [](ISVCEncoder& encoder, int picture) {
      if (picture == 0) Reconfigure(encoder, [](Param& p) { p.iChromaQpOffset = 6; });
    };
    EXPECT_TRUE(DecodesExactly(clip, Encode(clip, param, {.before_picture = change})));
  }
}

}  // namespace
}  // namespace nexo::test
