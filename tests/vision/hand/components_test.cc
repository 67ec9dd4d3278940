#include <gtest/gtest.h>

#include "effects/components/face_retouch_components.h"
#include "effects/components/sticker_components.h"
#include "hand_fixture.h"
#include "vision/hand/alg_aai_ar_writing.h"
#include "vision/hand/alg_aai_gesture_detect.h"

namespace bellis {
namespace {

using algorithm::kAlgBizArWriting;
using algorithm::kAlgBizGesture;

// The hand anchors reach the follow component through its own subscription, one a hand.
TEST(HandComponents, RigFollowTakesTheAnchorsOfEachFrame) {
  algorithm::test::HandRig<algorithm::AlgAaiGestureDetect> rig(kAlgBizGesture);
  auto follow = MakeRef<HandRigFollowComponent>(nullptr, rig.engine);
  follow->SetHandPart(1);
  ASSERT_TRUE(follow->IsSubscribed());
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(follow->GetAnchorCount(), 1u);
  rig.script.hands = {{40, 40, 120, 120, 0.9f}, {300, 200, 380, 280, 0.9f}};
  // The tracker looks for new hands every fifth frame.
  for (int i = 0; i < 6 && follow->GetAnchorCount() < 2; ++i) ASSERT_TRUE(rig.Run());
  EXPECT_EQ(follow->GetAnchorCount(), 2u);
  follow->SetHandPart(HandRigFollowComponent::kNoHandPart);
  EXPECT_FALSE(follow->IsSubscribed());
  EXPECT_EQ(follow->GetAnchorCount(), 0u);
}

// While enabled, the writing component extends one line per stroke with its pen point.
TEST(HandComponents, ArWritingDrawsTheStrokesItIsSubscribedTo) {
  algorithm::test::HandRig<algorithm::AlgAaiArWriting> rig(kAlgBizArWriting);
  auto writing = MakeRef<ArWritingComponent>(nullptr, rig.engine);
  ASSERT_TRUE(rig.detector->HasNoFunc());
  writing->SetEnabled(true);
  ASSERT_FALSE(rig.detector->HasNoFunc());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Run());
  EXPECT_EQ(writing->GetLineCount(), 1u);
  writing->SetEnabled(false);
  EXPECT_TRUE(rig.detector->HasNoFunc());
}

// A stroke written after AR writing was switched off and on again is a line of its own, though
// the detector made again for it numbers its hands from the start: the old line's end is not
// joined to the new stroke across the picture.
TEST(HandComponents, ArWritingStartsANewLineAfterASwitchOffAndOn) {
  algorithm::test::HandRig<algorithm::AlgAaiArWriting> rig(kAlgBizArWriting);
  auto writing = MakeRef<ArWritingComponent>(nullptr, rig.engine);
  writing->SetEnabled(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Run());
  ASSERT_EQ(writing->GetLineCount(), 1u);
  writing->SetEnabled(false);
  // The engine let the detector go with its last subscription; the next one is a new detector.
  auto again = std::dynamic_pointer_cast<algorithm::AlgAaiArWriting>(
      rig.engine->CheckBizInit(kAlgBizArWriting));
  ASSERT_TRUE(again);
  ASSERT_NE(again, rig.detector);
  again->UseNetworks(rig.script.Networks(), aai_hand_test::Script::Clock, &rig.script);
  rig.detector = again;
  rig.script.hands = {{40, 40, 120, 120, 0.9f}};
  writing->SetEnabled(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Run());
  EXPECT_EQ(writing->GetLineCount(), 2u);
}

}  // namespace
}  // namespace bellis
