#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "hand_fixture.h"
#include "vision/framework/debug_draw.h"
#include "vision/hand/alg_aai_gesture_detect.h"
#include "vision/hand/hand_skeleton.h"

namespace bellis::algorithm {
namespace {

using Rig = test::HandRig<AlgAaiGestureDetect>;

struct Seen {
  int calls = 0;
  int hands = -1;
  std::vector<float> points;
  std::vector<int32_t> gestures;
  std::vector<float> distances;
};

// Subscribes a gesture callback that copies the record's values.
SharedRef<AlgAaiGestureDetectFunc> Subscribe(Rig& rig, Seen& seen) {
  auto func = MakeFunc<AlgAaiGestureDetectFunc>(
      nullptr, &rig.owner, [&seen](const SharedRef<GestureData>& record) {
        ++seen.calls;
        seen.hands = record->GetHandCount();
        seen.points = record->GetHandPoints(false, false, false);
        seen.gestures = record->GetGestures();
        seen.distances = record->GetDistances();
      });
  EXPECT_TRUE(rig.engine->RegisterFunc(func));
  return func;
}

// The scripted hand is an upright open hand filling its box: wrist at the bottom centre, the
// tips on the top edge.
TEST(AlgAaiGestureDetect, DeliversTheScriptedHandInFramePixels) {
  Rig rig(kAlgBizGesture);
  Seen seen;
  Subscribe(rig, seen);
  ASSERT_TRUE(rig.Run());
  ASSERT_EQ(seen.calls, 1);
  ASSERT_EQ(seen.hands, 1);
  ASSERT_EQ(seen.points.size(), 42u);
  EXPECT_NEAR(seen.points[0], 340, 1.5);  // wrist
  EXPECT_NEAR(seen.points[1], 280, 1.5);
  EXPECT_NEAR(seen.points[2 * 8], 324, 1.5);  // index tip
  EXPECT_NEAR(seen.points[2 * 8 + 1], 200, 1.5);
  EXPECT_NEAR(seen.points[2 * 20], 372, 1.5);  // little finger tip
  EXPECT_EQ(seen.gestures.size(), 1u);
  EXPECT_EQ(seen.distances.size(), 1u);
}

// A record normalises against the output rectangle; the rig anchors the chosen tip with y
// counted from the texture's bottom (or as it is when the rig's flag says so).
TEST(AlgAaiGestureDetect, NormalisedPointsAndRigMatricesFollowTheEngineGeometry) {
  for (bool rig_flip : {false, true}) {
    SCOPED_TRACE(rig_flip);
    Rig rig(kAlgBizGesture);
    rig.engine->SetOutRect({10, 20, 600, 400}, true);
    rig.engine->SetInputTextureSize({640, 480, 0});
    rig.engine->hand_rig_flip_y = rig_flip;
    std::vector<float> raw, origin_size, size_signed;
    std::vector<Mat4> rig1, rig5, rig6;
    auto func = MakeFunc<AlgAaiGestureDetectFunc>(
        nullptr, &rig.owner, [&](const SharedRef<GestureData>& record) {
          raw = record->GetHandPoints(false, false, false);
          origin_size = record->GetHandPoints(true, true, false);
          size_signed = record->GetHandPoints(false, true, true);
          rig1 = record->GetHandRigMatrices(1);
          rig5 = record->GetHandRigMatrices(5);
          rig6 = record->GetHandRigMatrices(6);
        });
    ASSERT_TRUE(rig.engine->RegisterFunc(func));
    test::LogCapture log;
    ASSERT_TRUE(rig.Run());
    ASSERT_EQ(raw.size(), 42u);
    for (size_t i = 0; i < raw.size(); i += 2) {
      EXPECT_FLOAT_EQ(origin_size[i], (raw[i] - 10) / 600);
      EXPECT_FLOAT_EQ(origin_size[i + 1], (raw[i + 1] - 20) / 400);
      EXPECT_FLOAT_EQ(size_signed[i], 2 * (raw[i] / 600) - 1);
      EXPECT_FLOAT_EQ(size_signed[i + 1], 2 * (raw[i + 1] / 400) - 1);
    }
    ASSERT_EQ(rig1.size(), 1u);
    const auto rig_y = [&](float y) { return (rig_flip ? y : 480 - y) - 20; };
    EXPECT_FLOAT_EQ(rig1[0].m[12], raw[16]);
    EXPECT_FLOAT_EQ(rig1[0].m[13], rig_y(raw[17]));
    EXPECT_FLOAT_EQ(rig1[0].m[14], 0);
    ASSERT_EQ(rig5.size(), 1u);
    EXPECT_FLOAT_EQ(rig5[0].m[12], (raw[8] + raw[16]) / 2);
    EXPECT_FLOAT_EQ(rig5[0].m[13], rig_y((raw[9] + raw[17]) / 2));
    EXPECT_TRUE(rig6.empty());
    EXPECT_EQ(log.Matching("unknown hand rig type!!").size(), 1u);
  }
}

TEST(HandSkeleton, RigTakesWholeHandsOnlyAndLogsUnknownTypesPerHand) {
  const HandRigFrame frame{false, 100, 0};
  EXPECT_TRUE(HandRigMatrices(std::vector<float>(40, 1.0f), 0, frame).empty());
  std::vector<float> points(2 * 42 + 5, 0.0f);
  for (size_t i = 0; i < points.size(); ++i) points[i] = static_cast<float>(i);
  const auto matrices = HandRigMatrices(points, 4, frame);
  ASSERT_EQ(matrices.size(), 2u);
  EXPECT_FLOAT_EQ(matrices[1].m[12], points[42 + 40]);
  EXPECT_FLOAT_EQ(matrices[1].m[13], 100 - points[42 + 41]);
  test::LogCapture log;
  EXPECT_TRUE(HandRigMatrices(points, 6, frame).empty());
  EXPECT_EQ(log.Matching("unknown hand rig type!!").size(), 2u);
}

TEST(HandSkeleton, LinesRunOutAlongEachFingerAndBack) {
  std::vector<float> points(2 * 21);
  for (int k = 0; k < 21; ++k) {
    points[2 * k] = static_cast<float>(k);
    points[2 * k + 1] = static_cast<float>(-k);
  }
  const auto lines = HandSkeletonLines(points);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 45u);
  // Each finger: the wrist, out to the tip, the tip again, back to the base.
  const int expected[] = {0,  1,  2,  3,  4,  4,  3,  2,  1,  0,  5,  6,  7,  8,  8,
                          7,  6,  5,  0,  9,  10, 11, 12, 12, 11, 10, 9,  0,  13, 14,
                          15, 16, 16, 15, 14, 13, 0,  17, 18, 19, 20, 20, 19, 18, 17};
  for (int v = 0; v < 45; ++v) {
    EXPECT_EQ(lines[0][v].x, static_cast<float>(expected[v])) << v;
    EXPECT_EQ(lines[0][v].y, -static_cast<float>(expected[v])) << v;
  }
  EXPECT_TRUE(HandSkeletonLines(std::vector<float>(41)).empty());
}

// The render mapping of every point against a closed formula, and the rotation back for each
// output angle: the hand's shape (its wrist-to-tip vector) turns with the angle.
TEST(AlgAaiGestureDetect, PointsComeBackThroughRotationAndRenderMapping) {
  Rig plain(kAlgBizGesture);
  Seen base;
  Subscribe(plain, base);
  ASSERT_TRUE(plain.Run());
  ASSERT_EQ(base.points.size(), 42u);

  for (bool flip_y : {false, true}) {
    SCOPED_TRACE(flip_y);
    Rig mapped(kAlgBizGesture);
    mapped.engine->scale_to_render = true;
    mapped.engine->render_scale_x = 2;
    mapped.engine->render_scale_y = 0.5f;
    mapped.engine->render_offset_x = 7;
    mapped.engine->render_offset_y = 3;
    mapped.engine->render_flip_y = flip_y;
    Seen seen;
    Subscribe(mapped, seen);
    ASSERT_TRUE(mapped.Run());
    ASSERT_EQ(seen.points.size(), 42u);
    const float render_height = std::trunc(0.5f * test::kHeight);
    for (size_t i = 0; i < 42; i += 2) {
      EXPECT_NEAR(seen.points[i], base.points[i] * 2 - 7, 1e-3);
      const float y = base.points[i + 1] * 0.5f;
      EXPECT_NEAR(seen.points[i + 1], (flip_y ? render_height - y : y) - 3, 1e-3);
    }
  }

  // Wrist to index tip, (-16, -80) upright. Rotated back by 360 - angle degrees, counter-clockwise
  // in a y-up frame: x' = x cos t - y sin t, y' = x sin t + y cos t.
  for (int angle : {90, 180, 270}) {
    SCOPED_TRACE(angle);
    Rig turned(kAlgBizGesture);
    Seen seen;
    Subscribe(turned, seen);
    ASSERT_TRUE(turned.Run(angle));
    ASSERT_EQ(seen.points.size(), 42u);
    const double t = (360 - angle) * M_PI / 180;
    const double dx = base.points[16] - base.points[0], dy = base.points[17] - base.points[1];
    EXPECT_NEAR(seen.points[16] - seen.points[0], dx * std::cos(t) - dy * std::sin(t), 0.01);
    EXPECT_NEAR(seen.points[17] - seen.points[1], dx * std::sin(t) + dy * std::cos(t), 0.01);
  }
}

struct FailingStages {
  static int32_t Detect(void*, aai_hand_box*, int32_t* count, int32_t, const aai_matrix*) {
    *count = 0;
    return 7;
  }
  static int32_t Keypoints(void*, aai_hand_keypoint_result*, const aai_matrix*) { return 7; }
};

// A failed detection reaches the subscribers as a frame without hands.
TEST(AlgAaiGestureDetect, AFailedNetworkDeliversNoHands) {
  Rig rig(kAlgBizGesture, false);
  rig.detector->UseNetworks({FailingStages::Detect, FailingStages::Keypoints, nullptr}, nullptr,
                            nullptr);
  Seen seen;
  Subscribe(rig, seen);
  test::LogCapture log;
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.hands, 0);
  EXPECT_TRUE(seen.gestures.empty());
  EXPECT_EQ(log.Matching("DoRun hand: [0 / 8]").size(), 1u);
}

// Frames the library cannot read safely are refused before it sees them: rows shorter than the
// width, no pixels, and a size too small for an image header (which must not keep the pixels of
// the frame before).
TEST(AlgAaiGestureDetect, UnreadableFramesAreRefused) {
  const struct {
    const char* what;
    int width;
    int height;
    uint16_t stride;
    bool data;
  } cases[] = {
      {"rows shorter than the width", test::kWidth, test::kHeight, test::kWidth * 3 - 3, true},
      {"no pixels", test::kWidth, test::kHeight, 0, false},
      {"3 x 3", 3, 3, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(kAlgBizGesture);
    Seen seen;
    Subscribe(rig, seen);
    ASSERT_TRUE(rig.Run());
    ASSERT_EQ(seen.hands, 1);
    const auto input = MakeRef<AlgInputData>(nullptr, c.data ? rig.bytes.data() : nullptr,
                                             SSize{c.width, c.height, 0}, uint8_t{4}, c.stride, 0,
                                             1.0f, 0, kFlipAxisNone, 0);
    rig.script.now += 33;
    ASSERT_TRUE(rig.detector->Run(input, 0));
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.hands, 0);
  }
}

TEST(AlgAaiGestureDetect, LogsEachHandsOwnValues) {
  Rig rig(kAlgBizGesture);
  rig.script.hands = {
      {40, 40, 120, 120, 0.9f}, {300, 200, 380, 280, 0.9f}, {500, 300, 620, 420, 0.9f}};
  Seen seen;
  Subscribe(rig, seen);
  test::LogCapture log;
  ASSERT_TRUE(rig.Run());
  ASSERT_EQ(seen.hands, 3);
  const auto lines = log.Matching("AlgAaiGestureDetect::ConvertFaceInfo [gesture: ");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    char distance[64];
    std::snprintf(distance, sizeof distance, "distance: %f]", seen.distances[i]);
    EXPECT_NE(lines[i].find(distance), std::string::npos) << lines[i];
  }
  EXPECT_EQ(log.Matching("DoRun hand: [3 / 8]").size(), 1u);
}

// A gesture detector over the scripted stages in an effects engine whose scene holds the debug
// node, its output rectangle the frame, the hand switch on and a subscription copying each record.
struct DebugDrawing {
  Engine effects{false};
  SharedRef<Node> root = MakeRef<Node>(&effects);
  Rig rig{kAlgBizGesture, true, &effects};
  Seen seen;
  DebugDrawing() {
    effects.GetScene()->AddChild(root);
    rig.engine->SetOutRect({0, 0, test::kWidth, test::kHeight}, true);
    rig.engine->show_hand_points = true;
    Subscribe(rig, seen);
  }
};

// With the hand switch on, the points and one skeleton polyline a hand are drawn under the
// debug node, in signed coordinates of the output rectangle; with it off they are cleared.
TEST(AlgAaiGestureDetect, DrawsPointsAndSkeletonWhenAsked) {
  DebugDrawing drawing;
  Rig& rig = drawing.rig;
  const SharedRef<Node>& root = drawing.root;
  const Seen& seen = drawing.seen;
  ASSERT_TRUE(rig.Run());
  const SharedRef<Node> parent = root->GetChildByName("DebugNode_Parent");
  ASSERT_TRUE(parent);
  auto point_node = parent->GetChildByName("debugFaceDetectPointNode_gesture");
  ASSERT_TRUE(point_node);
  auto points = point_node->GetComponent<DebugPointsComponent>();
  ASSERT_TRUE(points);
  ASSERT_EQ(points->GetPoints().size(), 42u);
  EXPECT_FLOAT_EQ(points->GetPoints()[0], 2 * (seen.points[0] / test::kWidth) - 1);
  EXPECT_FLOAT_EQ(points->GetPoints()[1], 2 * (seen.points[1] / test::kHeight) - 1);
  EXPECT_EQ(points->GetPointSize(), 8);
  EXPECT_EQ(points->GetColor(), 0xffff0000u);
  auto line_node = parent->GetChildByName("debugFaceDetectLineNode_gesture_0");
  ASSERT_TRUE(line_node);
  auto lines = line_node->GetComponent<DebugLinesComponent>();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->GetLines().size(), 45u);
  EXPECT_EQ(lines->GetColor(), 0xff00ffffu);

  rig.engine->show_hand_points = false;
  ASSERT_TRUE(rig.Run());
  EXPECT_TRUE(points->GetPoints().empty());
  EXPECT_TRUE(lines->GetLines().empty());
}

// The debug drawing lies over the picture as the render chain draws it: with the input flip it is
// mirrored with the picture (the signed coordinates negated on each flipped axis), so the points
// stay on the hand. Before, they stayed where the hand was before the mirror.
TEST(AlgAaiGestureDetect, DrawsThePointsMirroredWithThePicture) {
  DebugDrawing drawing;
  Rig& rig = drawing.rig;
  const SharedRef<Node>& root = drawing.root;
  const Seen& seen = drawing.seen;
  for (const uint8_t flip : {1, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(flip));
    rig.engine->input_flip = flip;
    ASSERT_TRUE(rig.Run());
    const SharedRef<Node> parent = root->GetChildByName("DebugNode_Parent");
    ASSERT_TRUE(parent);
    auto points = parent->GetChildByName("debugFaceDetectPointNode_gesture")
                      ->GetComponent<DebugPointsComponent>();
    auto lines = parent->GetChildByName("debugFaceDetectLineNode_gesture_0")
                     ->GetComponent<DebugLinesComponent>();
    ASSERT_TRUE(points && lines);
    ASSERT_EQ(points->GetPoints().size(), 42u);
    ASSERT_EQ(lines->GetLines().size(), 45u);
    const float x = 2 * (seen.points[0] / test::kWidth) - 1;
    const float y = 2 * (seen.points[1] / test::kHeight) - 1;
    const float mx = (flip & 1) != 0 ? -x : x, my = (flip & 2) != 0 ? -y : y;
    EXPECT_FLOAT_EQ(points->GetPoints()[0], mx);
    EXPECT_FLOAT_EQ(points->GetPoints()[1], my);
    // The skeleton starts at the wrist, keypoint 0.
    EXPECT_FLOAT_EQ(lines->GetLines()[0].x, mx);
    EXPECT_FLOAT_EQ(lines->GetLines()[0].y, my);
  }
}

}  // namespace
}  // namespace bellis::algorithm
