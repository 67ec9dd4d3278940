// The hand detector over a hand backend: the backend finds the hands and follows them, the
// detector keeps its own rules (which hands it keeps, classification, tracking, smoothing, the
// detection schedule as the backend's search flag).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

#include "inference/aai/hand/aai_ar_writing.h"
#include "inference/aai/hand/aai_hand.h"
#include "inference/aai/hand/aai_hand_actions.h"
#include "inference/aai/toolkit/status.h"
#include "scripted_hands.h"

namespace {

using aai_hand_test::Script;

// Joins a scripted backend, a detector, its result list and one fixed image. The hand is set
// before the first frame, and the tests move, remove or change it through script.
struct Detector {
  Script script;
  aai_hand_detector_context* ctx = nullptr;
  aai_hand_info* info = aai_hand_create_detector_info(8);
  aai_hand_test::Image image = aai_hand_test::PositionFrame(640, 480, AAI_FORMAT_RGB);
  explicit Detector(aai_hand_detector_config config) {
    script.hands = {{300, 200, 380, 280, 0.9f}};
    // The backend struct ends with the constructor, while the script behind it lives as long as
    // the Detector.
    const aai_hand_backend backend = script.Backend();
    ctx = aai_hand_create_detector_context_with_backend(&config, &backend);
    if (ctx != nullptr) aai_hand_set_detector_clock(ctx, Script::Clock, &script);
  }
  ~Detector() {
    // The context goes first, while the script that serves its clock and backend still exists.
    if (ctx != nullptr) aai_hand_destroy_detector_context(&ctx);
    aai_hand_destroy_detector_info(&info);
  }
  int32_t Process() {
    // Time moves on before each frame, so no two frames have the same time.
    script.now += 33.0;
    return aai_hand_detector_process(info, image.get(), ctx);
  }
};

TEST(HandBackend, NeedsAFindFunctionButNoModelFiles) {
  const aai_hand_detector_config config = aai_hand_test::TrackingConfig();  // no paths
  // An empty backend struct is refused just like a null pointer, as it has no function to find
  // hands with.
  const aai_hand_backend none{};
  EXPECT_EQ(aai_hand_create_detector_context_with_backend(&config, nullptr), nullptr);
  EXPECT_EQ(aai_hand_create_detector_context_with_backend(&config, &none), nullptr);
  Detector d(config);
  ASSERT_NE(d.ctx, nullptr);
  EXPECT_EQ(d.Process(), 0);
  EXPECT_EQ(d.info->count, 1);
}

TEST(HandBackend, TracksAMovingHandAsOneAndSearchesOnTheScheduledFrames) {
  Detector d(aai_hand_test::TrackingConfig());  // detection interval 5
  ASSERT_NE(d.ctx, nullptr);
  std::set<int32_t> ids;
  for (int frame = 0; frame < 12; ++frame) {
    // The box moves 4 pixels a frame, 48 in all. The tolerance of 12 on the wrist allows the
    // smoothing to lag by about three frames, but not to stay behind at the start.
    d.script.hands[0].x1 += 4.0f;
    d.script.hands[0].x2 += 4.0f;
    ASSERT_EQ(d.Process(), 0);
    ASSERT_EQ(d.info->count, 1) << frame;
    ids.insert(d.info->records[0].track_id);
    // The smoothed wrist stays near the hand's.
    const float wrist = (d.script.hands[0].x1 + d.script.hands[0].x2) / 2;
    EXPECT_NEAR(d.info->records[0].keypoints[0].x, wrist, 12.0f) << frame;
  }
  EXPECT_EQ(ids.size(), 1u);
  // An id of -1 marks a hand without a track, so a single id isn't enough; it must also be 0 or
  // more.
  EXPECT_GE(*ids.begin(), 0);
  ASSERT_EQ(d.script.find_calls.size(), 12u);
  for (size_t i = 0; i < d.script.find_calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.script.find_calls[i].follow, 1);
    // With an interval of 5, the searches fall on calls 0, 5 and 10. Following stays on in the
    // frames between and in the search frames as well.
    EXPECT_EQ(d.script.find_calls[i].search, i % 5 == 0 ? 1 : 0);
  }
}

// An interval below 1 searches on every frame, as 1 does; the largest searches on the first
// alone while the hand stays.
TEST(HandBackend, EveryDetectionIntervalKeepsASchedule) {
  constexpr int kFrames = 8;
  // The two limits are there for the arithmetic: adding 1 to the largest value or negating the
  // smallest would overflow.
  const struct {
    int32_t interval;
    bool every_frame;
  } cases[] = {{1, true},
               {0, true},
               {-5, true},
               {std::numeric_limits<int32_t>::min(), true},
               {std::numeric_limits<int32_t>::max(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    aai_hand_detector_config config = aai_hand_test::TrackingConfig();
    config.detection_interval = c.interval;
    Detector d(config);
    ASSERT_NE(d.ctx, nullptr);
    for (int frame = 0; frame < kFrames; ++frame) {
      ASSERT_EQ(d.Process(), 0);
      EXPECT_EQ(d.info->count, 1) << frame;
    }
    ASSERT_EQ(d.script.find_calls.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < d.script.find_calls.size(); ++i) {
      // The condition is read as (every_frame or i == 0), since the conditional operator binds
      // last.
      EXPECT_EQ(d.script.find_calls[i].search, c.every_frame || i == 0 ? 1 : 0) << i;
    }
  }
}

TEST(HandBackend, ALostHandEndsItsTrackAndAFoundOneStartsAnother) {
  Detector d(aai_hand_test::TrackingConfig());
  ASSERT_EQ(d.Process(), 0);
  ASSERT_EQ(d.info->count, 1);
  const int32_t first = d.info->records[0].track_id;
  const aai_hand_box hand = d.script.hands[0];
  d.script.hands.clear();
  // The track isn't reported in the very first frame without its hand, though it ends only later,
  // after its maximum age.
  ASSERT_EQ(d.Process(), 0);
  EXPECT_EQ(d.info->count, 0);  // only tracks updated this frame are reported
  for (int i = 0; i < 7; ++i) ASSERT_EQ(d.Process(), 0);  // past the maximum age
  // The detector asks for searches on the second to the ninth frame after the drop.
  EXPECT_EQ(d.script.find_calls[2].search, 0);
  // Call 0 saw the hand and call 1 lost it, so call 3 is the second frame after the drop. The
  // interval of 5 alone would not search here.
  EXPECT_EQ(d.script.find_calls[3].search, 1);
  d.script.hands = {hand};
  // This is call 9, the eighth frame after the drop and so still within the searches, which lets
  // the returning hand be found at once. Its new id shows that the old track has ended.
  ASSERT_EQ(d.Process(), 0);
  ASSERT_EQ(d.info->count, 1);
  EXPECT_NE(d.info->records[0].track_id, first);
}

// No state is carried from frame to frame in this mode: the backend is told not to follow, the id
// stays -1 and no action is given, since actions need a history.
TEST(HandBackend, EveryFrameModeForgetsAndSearchesEachFrame) {
  aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  config.mode = AAI_HAND_MODE_EVERY_FRAME;
  Detector d(config);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d.Process(), 0);
    ASSERT_EQ(d.info->count, 1);
    EXPECT_EQ(d.info->records[0].track_id, -1);
    EXPECT_EQ(d.info->records[0].action, AAI_HAND_ACTION_NONE);
    EXPECT_EQ(d.script.find_calls.back().follow, 0);
    EXPECT_EQ(d.script.find_calls.back().search, 1);
  }
}

TEST(HandBackend, KeepsTheDetectorsRulesOnWhatItFinds) {
  struct {
    const char* what;
    // The hand type is the index of the larger of entries 1 and 2, so 0.65 at index 2 gives type
    // 2. With 0.2 in both, neither reaches the threshold and the hand is dropped.
    float handedness[3];
    // The 15-pixel case has the same scores as the first one, so its size alone makes the detector
    // drop it.
    float box_side;
    int32_t count;
    int32_t hand_type;
  } cases[] = {
      {"type 1", {0.05f, 0.9f, 0.05f}, 80, 1, 1},
      {"type 2", {0.05f, 0.3f, 0.65f}, 80, 1, 2},
      {"no hand: both below the keypoint threshold", {0.6f, 0.2f, 0.2f}, 80, 0, 0},
      {"smaller than the minimum size", {0.05f, 0.9f, 0.05f}, 15, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Detector d(aai_hand_test::TrackingConfig());
    std::copy(std::begin(c.handedness), std::end(c.handedness), d.script.handedness);
    d.script.hands[0].x2 = d.script.hands[0].x1 + c.box_side;
    d.script.hands[0].y2 = d.script.hands[0].y1 + c.box_side;
    ASSERT_EQ(d.Process(), 0);
    ASSERT_EQ(d.info->count, c.count);
    // A dropped hand leaves no record to read.
    if (c.count == 0) continue;
    EXPECT_EQ(d.info->records[0].hand_type, c.hand_type);
    EXPECT_EQ(d.info->records[0].gesture, 5);            // the backend's class scores, classified
    EXPECT_EQ(d.info->records[0].writing_score, -1.0f);  // variant 0 has none
  }
}

TEST(HandBackend, AFailureLeavesTheListAsItWas) {
  Detector d(aai_hand_test::TrackingConfig());
  ASSERT_EQ(d.Process(), 0);
  ASSERT_EQ(d.info->count, 1);
  const float wrist = d.info->records[0].keypoints[0].x;
  d.script.find_status = AAI_RET_ERR_UNKNOWN;
  // The box changes along with the failure, so a list that was updated in spite of the error would
  // show another wrist position.
  d.script.hands[0].x1 += 100;
  EXPECT_EQ(d.Process(), AAI_RET_ERR_UNKNOWN);
  EXPECT_EQ(d.info->count, 1);
  EXPECT_EQ(d.info->records[0].keypoints[0].x, wrist);
}

TEST(HandBackend, ArWritingTakesTheBackendsWritingScore) {
  Script script;
  script.hands = {{300, 200, 380, 280, 0.9f}};
  script.writing_score = 0.9f;
  const aai_hand_backend backend = script.Backend();
  // Both model paths are null, as the backend supplies the hands and the writing score.
  const aai_ar_writing_config config{0, 1, 10, nullptr, nullptr, ""};
  aai_ar_writing_context* ctx = aai_create_ar_writing_context_with_backend(&config, &backend);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(aai_create_ar_writing_context_with_backend(&config, nullptr), nullptr);
  // The script is declared before the context and outlives it, as the clock callback needs.
  aai_ar_writing_set_clock(ctx, Script::Clock, &script);
  aai_ar_writing_info* info = aai_create_ar_writing_info(8);
  aai_hand_test::Image image = aai_hand_test::PositionFrame(640, 480, AAI_FORMAT_RGB);
  int32_t downs = 0;
  for (int i = 0; i < 5; ++i) {
    script.now += 33.0;
    ASSERT_EQ(aai_ar_writing_process(info, image.get(), ctx), 0);
    ASSERT_EQ(info->count, 1);
    downs += info->items[0].pen_down;
  }
  // Thumb on the index tip, little finger on the right of an upright hand of type 1: the pen is
  // down from the first frame on.
  EXPECT_EQ(info->items[0].pen_state, 1);
  // The state stays down over five frames while the event comes once, so the frames form a single
  // stroke.
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(script.find_calls.front().search, 1);
  aai_destroy_ar_writing_info(&info);
  aai_destroy_ar_writing_context(&ctx);
}

}  // namespace
