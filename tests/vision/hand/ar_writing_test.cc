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
};

SharedRef<AlgAaiArWritingDetectFunc> Subscribe(Rig& rig, Seen& seen) {
  auto func = MakeFunc<AlgAaiArWritingDetectFunc>(
      nullptr, &rig.owner, [&seen](SharedRef<ArWritingData> record) {
        ++seen.calls;
        seen.strokes = record->GetStrokeCount();
        seen.pens = record->GetPenPoints(false, false, false);
        seen.points = record->GetStrokePoints(false, false, false);
        seen.starts = record->GetStrokeStartFlags();
        seen.downs = record->GetPenDownFlags();
        seen.ids = record->GetTrackIds();
      });
  EXPECT_TRUE(rig.engine->RegisterFunc(func));
  return func;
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

}  // namespace
}  // namespace bellis::algorithm
