#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "inference/aai/hand/aai_hand.h"
#include "scripted_hands.h"

namespace {

using aai_hand_test::Script;

using aai_hand_test::Image;

Image Frame(int32_t format = AAI_FORMAT_BGR) {
  return aai_hand_test::PositionFrame(640, 480, format);
}

struct Detector {
  Script script;
  aai_hand_detector_context* ctx = nullptr;
  aai_hand_info* info = aai_hand_create_detector_info(8);
  explicit Detector(aai_hand_detector_config config) {
    const aai_hand_networks networks = script.Networks();
    ctx = aai_hand_create_detector_context_with_networks(&config, &networks);
    if (ctx != nullptr) aai_hand_set_detector_clock(ctx, Script::Clock, &script);
  }
  ~Detector() {
    if (ctx != nullptr) aai_hand_destroy_detector_context(&ctx);
    aai_hand_destroy_detector_info(&info);
  }
  int32_t Process(const aai_matrix* image) {
    script.now += 33.0;
    return aai_hand_detector_process(info, image, ctx);
  }
};

TEST(HandDetector, CreationRefusesBadSettings) {
  const aai_hand_networks none{};
  Script script;
  const aai_hand_networks networks = script.Networks();
  EXPECT_EQ(aai_hand_create_detector_context(nullptr), nullptr);
  EXPECT_EQ(aai_hand_create_detector_context_with_networks(nullptr, &networks), nullptr);
  const aai_hand_detector_config defaults = aai_hand_test::TrackingConfig();
  EXPECT_EQ(aai_hand_create_detector_context_with_networks(&defaults, &none), nullptr);
  struct {
    const char* what;
    void (*change)(aai_hand_detector_config*);
  } cases[] = {
      {"min size 0", [](aai_hand_detector_config* c) { c->min_hand_size = 0; }},
      {"variant 3", [](aai_hand_detector_config* c) { c->keypoint_variant = 3; }},
      {"tracker min hits 0", [](aai_hand_detector_config* c) { c->tracker_min_hits = 0.5f; }},
      {"tracker max age -1", [](aai_hand_detector_config* c) { c->tracker_max_age = -1.0f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    aai_hand_detector_config config = aai_hand_test::TrackingConfig();
    c.change(&config);
    EXPECT_EQ(aai_hand_create_detector_context_with_networks(&config, &networks), nullptr);
  }
  // Without network stages the model paths are required.
  aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  EXPECT_EQ(aai_hand_create_detector_context(&config), nullptr);
  config.detection_model_path = "/nonexistent/hand.model";
  config.keypoint_model_path = "/nonexistent/hand_keypoint_fast.model";
  EXPECT_EQ(aai_hand_create_detector_context(&config), nullptr);
}

TEST(HandDetector, ListCapacityIsClamped) {
  for (auto [asked, got] : {std::pair{0, 1}, {100, 32}, {8, 8}}) {
    aai_hand_info* info = aai_hand_create_detector_info(asked);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->capacity, got);
    EXPECT_EQ(info->count, 0);
    EXPECT_EQ(aai_hand_destroy_detector_info(&info), 0);
    EXPECT_EQ(info, nullptr);
  }
  EXPECT_EQ(aai_hand_destroy_detector_info(nullptr), 1);
}

// Mode 1: every hand of every frame, untracked; the box is the keypoints' box, distance 0 even
// with pose analysis configured; a hand at the border is cropped with black padding and its
// keypoints land in frame pixels; small or unsure hands are dropped.
TEST(HandDetector, EveryFrameModeReportsUntrackedHands) {
  aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  config.mode = AAI_HAND_MODE_EVERY_FRAME;
  Detector d(config);
  ASSERT_NE(d.ctx, nullptr);
  Image frame = Frame();
  d.script.hands = {{0, 300, 80, 380, 0.9f}, {300, 100, 400, 200, 0.9f}, {500, 50, 505, 55, 0.9f}};
  ASSERT_EQ(d.Process(frame.get()), 0);
  ASSERT_EQ(d.info->count, 2);
  for (int i = 0; i < 2; ++i) {
    const aai_hand_record& r = d.info->records[i];
    EXPECT_EQ(r.action, -1);
    EXPECT_EQ(r.track_id, -1);
    EXPECT_EQ(r.distance, 0.0f);
    EXPECT_EQ(r.hand_type, 1);
    EXPECT_EQ(r.gesture, 5);
    const aai_hand_box& b = d.script.hands[i];
    EXPECT_NEAR(r.box[0], b.x1 + 0.1f * (b.x2 - b.x1), 1e-3f);
    EXPECT_NEAR(r.box[1], b.y1, 1e-3f);
    EXPECT_NEAR(r.box[2], b.x1 + 0.9f * (b.x2 - b.x1), 1e-3f);
    EXPECT_NEAR(r.box[3], b.y2, 1e-3f);
    EXPECT_NEAR(r.keypoints[0].x, (b.x1 + b.x2) / 2, 1e-3f);
  }

  d.script.handedness[1] = 0.2f;
  d.script.handedness[2] = 0.3f;
  ASSERT_EQ(d.Process(frame.get()), 0);
  EXPECT_EQ(d.info->count, 0);
}

// Network boxes that are not numbers or reach far beyond the frame are dropped before they are
// cropped.
TEST(HandDetector, UncroppableBoxesAreDropped) {
  aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  config.mode = AAI_HAND_MODE_EVERY_FRAME;
  Detector d(config);
  Image frame = Frame();
  d.script.hands = {{100, 100, 180, 180, 0.9f}};
  d.script.extra = {{NAN, 10, 50, 60, 0.9f}, {0, 0, 1e9f, 1e9f, 0.9f}};
  ASSERT_EQ(d.Process(frame.get()), 0);
  EXPECT_EQ(d.info->count, 1);
}

TEST(HandDetector, ProcessRefusesNullArgumentsAndKeepsTheList) {
  Detector d(aai_hand_test::TrackingConfig());
  Image frame = Frame();
  d.info->count = 3;
  EXPECT_EQ(aai_hand_detector_process(nullptr, frame.get(), d.ctx), 1);
  EXPECT_EQ(aai_hand_detector_process(d.info, nullptr, d.ctx), 1);
  EXPECT_EQ(aai_hand_detector_process(d.info, frame.get(), nullptr), 1);
  EXPECT_EQ(d.info->count, 3);
}

// Tracking: one hand detected at frame 1 keeps its id through the frames between scheduled
// detections; a second detection of the same hand adds nothing; a hand that goes away stays
// while its predicted box still shows a hand and is removed after the maximum age once its
// keypoints fail.
TEST(HandDetector, TrackingFollowsOneHandUnderOneId) {
  Detector d(aai_hand_test::TrackingConfig());
  ASSERT_NE(d.ctx, nullptr);
  Image frame = Frame(AAI_FORMAT_4CH_B);
  d.script.hands = {{300, 200, 380, 280, 0.9f}};
  d.script.extra = {{302, 201, 381, 282, 0.8f}};
  std::set<int32_t> ids;
  for (int frame_number = 1; frame_number <= 12; ++frame_number) {
    SCOPED_TRACE(frame_number);
    ASSERT_EQ(d.Process(frame.get()), 0);
    ASSERT_EQ(d.info->count, 1);
    ids.insert(d.info->records[0].track_id);
    EXPECT_GE(d.info->records[0].track_id, 0);
  }
  EXPECT_EQ(ids.size(), 1u);
  // Detections ran on frames 1, 6 and 11 only.
  EXPECT_EQ(d.script.detect_calls, 3);

  d.script.hands.clear();
  d.script.extra.clear();
  int32_t reported = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(d.Process(frame.get()), 0);
    reported += d.info->count;
  }
  EXPECT_EQ(reported, 0);
  // The count dropped at frame 13: detections run on frames 15 to 22.
  EXPECT_EQ(d.script.detect_calls, 3 + 6);

  // A hand found again starts a new track.
  d.script.hands = {{100, 100, 180, 180, 0.9f}};
  for (int i = 0; i < 6 && d.info->count == 0; ++i) ASSERT_EQ(d.Process(frame.get()), 0);
  ASSERT_EQ(d.info->count, 1);
  EXPECT_EQ(ids.count(d.info->records[0].track_id), 0u);
}

// With pose analysis the tracked hand gets a camera distance from the template pose, and the
// history runs: an upright open hand still in front of the camera makes no action.
TEST(HandDetector, TrackedHandsGetDistanceAndActions) {
  Detector d(aai_hand_test::TrackingConfig());
  Image frame = Frame();
  d.script.hands = {{300, 200, 380, 280, 0.9f}};
  for (int i = 0; i < 40; ++i) ASSERT_EQ(d.Process(frame.get()), 0);
  ASSERT_EQ(d.info->count, 1);
  const aai_hand_record& r = d.info->records[0];
  EXPECT_GT(r.distance, 100.0f);
  EXPECT_LT(r.distance, 1000.0f);
  EXPECT_EQ(r.action, -1);
  EXPECT_EQ(r.writing_score, 0.9f);
}

}  // namespace
