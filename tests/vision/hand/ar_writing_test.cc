#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hand_fixture.h"
#include "vision/hand/alg_aai_ar_writing.h"

namespace bellis::algorithm {
namespace {

using Rig = test::HandRig<AlgAaiArWriting>;

struct Seen {
  int calls = 0;
  int strokes = -1;
  std::vector<float> pens;
  std::vector<float> points;
  std::vector<int32_t> starts;
  std::vector<int32_t> downs;
  std::vector<int32_t> ids;
  SharedRef<ArWritingData> held;
};

SharedRef<AlgAaiArWritingDetectFunc> Subscribe(Rig& rig, Seen& seen, bool hold = false) {
  auto func = MakeFunc<AlgAaiArWritingDetectFunc>(
      nullptr, &rig.owner, [&seen, hold](SharedRef<ArWritingData> record) {
        ++seen.calls;
        seen.strokes = record->GetStrokeCount();
        seen.pens = record->GetPenPoints(false, false, false);
        seen.points = record->GetStrokePoints(false, false, false);
        seen.starts = record->GetStrokeStartFlags();
        seen.downs = record->GetPenDownFlags();
        seen.ids = record->GetTrackIds();
        if (hold) seen.held = record;
      });
  EXPECT_TRUE(rig.engine->RegisterFunc(func));
  return func;
}

TEST(AlgAaiArWriting, IsMadeByItsFirstSubscriptionAndTakesOnlyItsType) {
  RegisterHandAlgorithms();
  auto engine = AlgEngine::Create();
  int owner = 0;
  auto func = MakeFunc<AlgAaiArWritingDetectFunc>(nullptr, &owner, nullptr);
  ASSERT_TRUE(engine->RegisterFunc(func));
  const auto detector = engine->GetAlgorithmAs<AlgAaiArWriting>(kAlgBizArWriting);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(detector->GetBizType(), kAlgBizArWriting);
  EXPECT_EQ(detector->GetInputFormat(), 4);
  EXPECT_TRUE(detector->IsNeedImageData());
  for (const auto& [type, accepted] : std::vector<std::pair<AlgFuncType, bool>>{
           {0, true}, {0x200000, true}, {0x200001, false}, {0x4000, false}}) {
    EXPECT_EQ(detector->IsSupportFuncType(type), accepted) << std::hex << type;
  }
  engine->UnRegisterFunc(func);
  EXPECT_EQ(engine->GetAlgorithm(kAlgBizArWriting), nullptr);
}

// A close pinch writes: the stroke starts on the first frame and stays down on the next, with
// the pen between the first two fingertips and one track id throughout.
TEST(AlgAaiArWriting, DeliversAStrokeWithItsPenBetweenTheFirstTwoTips) {
  Rig rig(kAlgBizArWriting);
  Seen seen;
  Subscribe(rig, seen);
  ASSERT_TRUE(rig.Run());
  ASSERT_EQ(seen.strokes, 1);
  EXPECT_EQ(seen.starts, std::vector<int32_t>{1});
  EXPECT_EQ(seen.downs, std::vector<int32_t>{1});
  const std::vector<int32_t> first_ids = seen.ids;
  ASSERT_EQ(first_ids.size(), 1u);
  ASSERT_TRUE(rig.Run());
  ASSERT_EQ(seen.strokes, 1);
  EXPECT_EQ(seen.starts, std::vector<int32_t>{0});
  EXPECT_EQ(seen.downs, std::vector<int32_t>{1});
  EXPECT_EQ(seen.ids, first_ids);
  ASSERT_EQ(seen.points.size(), 42u);
  ASSERT_EQ(seen.pens.size(), 2u);
  EXPECT_NEAR(seen.pens[0], 324, 2);
  EXPECT_NEAR(seen.pens[1], 200, 2);
}

// The pen point goes through the same rotation and mapping as the keypoints, once: it stays the
// midpoint of keypoints 4 and 8 whatever the output angle and mapping.
TEST(AlgAaiArWriting, ThePenPointTurnsAndMapsOnceWithTheKeypoints) {
  for (int angle : {0, 90, 180, 270}) {
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(testing::Message() << "angle " << angle << " mapped " << mapped);
      Rig rig(kAlgBizArWriting);
      if (mapped) {
        rig.engine->scale_to_render = true;
        rig.engine->render_scale_x = 1.5f;
        rig.engine->render_scale_y = 2;
        rig.engine->render_offset_x = 11;
        rig.engine->render_offset_y = 5;
        rig.engine->render_flip_y = true;
      }
      rig.engine->SetOutRect({0, 0, 320, 240}, true);
      Seen seen;
      Subscribe(rig, seen);
      std::vector<float> signed_pens, signed_points;
      auto normalised = MakeFunc<AlgAaiArWritingDetectFunc>(
          nullptr, &rig.owner, [&](SharedRef<ArWritingData> record) {
            signed_pens = record->GetPenPoints(true, true, true);
            signed_points = record->GetStrokePoints(true, true, true);
          });
      ASSERT_TRUE(rig.engine->RegisterFunc(normalised));
      ASSERT_TRUE(rig.Run(angle));
      ASSERT_EQ(seen.strokes, 1);
      // The scripted pen is the exact midpoint of the two tips before any transform.
      EXPECT_NEAR(seen.pens[0], (seen.points[8] + seen.points[16]) / 2, 0.01);
      EXPECT_NEAR(seen.pens[1], (seen.points[9] + seen.points[17]) / 2, 0.01);
      ASSERT_EQ(signed_pens.size(), 2u);
      EXPECT_FLOAT_EQ(signed_pens[0], 2 * (seen.pens[0] / 320) - 1);
      EXPECT_FLOAT_EQ(signed_pens[1], 2 * (seen.pens[1] / 240) - 1);
      EXPECT_FLOAT_EQ(signed_points[0], 2 * (seen.points[0] / 320) - 1);
    }
  }
}

TEST(AlgAaiArWriting, FailedFramesDeliverNoStrokes) {
  {
    SCOPED_TRACE("a format other than packed RGB");
    Rig rig(kAlgBizArWriting);
    Seen seen;
    Subscribe(rig, seen);
    ASSERT_TRUE(rig.Run());
    ASSERT_EQ(seen.strokes, 1);
    test::LogCapture log;
    ASSERT_TRUE(rig.Run(0, 2));
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.strokes, 0);
    EXPECT_TRUE(seen.pens.empty());
    EXPECT_TRUE(seen.points.empty());
    EXPECT_TRUE(seen.starts.empty());
    EXPECT_TRUE(seen.downs.empty());
    EXPECT_TRUE(seen.ids.empty());
    EXPECT_EQ(log.Matching("invalid input data format: 2").size(), 1u);
  }
  {
    SCOPED_TRACE("no model files: every run retries, the failure is said once");
    Rig rig(kAlgBizArWriting, false);
    rig.detector->SetModelDir("/nonexistent/models");
    Seen seen;
    Subscribe(rig, seen);
    test::LogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.Run());
    ASSERT_TRUE(rig.Run());
    // Nor does the library refuse each frame aloud.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Your input params are wrong"),
              std::string::npos);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.strokes, 0);
    EXPECT_EQ(log.Matching("Assert failed: aai_create_ar_writing_context create failed!!!").size(),
              1u);
    // Once networks can be had, the next frame loads them and draws the stroke.
    rig.detector->UseNetworks(rig.script.Networks(), aai_hand_test::Script::Clock, &rig.script);
    ASSERT_TRUE(rig.Run());
    EXPECT_EQ(seen.strokes, 1);
  }
}

// A subscriber may keep the record after the detector is gone: it shares the stroke list.
TEST(AlgAaiArWriting, AHeldRecordOutlivesTheDetector) {
  Rig rig(kAlgBizArWriting);
  Seen seen;
  auto func = Subscribe(rig, seen, true);
  ASSERT_TRUE(rig.Run());
  rig.detector.reset();
  rig.engine->UnRegisterFunc(func);
  ASSERT_EQ(rig.engine->GetAlgorithm(kAlgBizArWriting), nullptr);
  rig.engine.reset();
  ASSERT_TRUE(seen.held);
  EXPECT_EQ(seen.held->GetStrokeCount(), 1);
  EXPECT_EQ(seen.held->GetPenPoints(false, false, false), seen.pens);
  EXPECT_EQ(seen.held->GetTrackIds(), seen.ids);
}

}  // namespace
}  // namespace bellis::algorithm
