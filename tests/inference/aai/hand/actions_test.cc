#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "inference/aai/hand/aai_hand_actions.h"
#include "inference/aai/hand/aai_hand_gestures.h"

namespace {

// An open hand pointing up, wrist at (x, y), palm about 100 pixels.
aai_hand_keypoint_result UprightHand(float x, float y) {
  aai_hand_keypoint_result h{};
  h.keypoints[0] = {x, y, 0};
  for (int f = 0; f < 5; ++f) {
    const float fx = x - 40.0f + 20.0f * static_cast<float>(f);
    for (int j = 1; j <= 4; ++j) {
      h.keypoints[f * 4 + j] = {fx, y - 40.0f - 20.0f * static_cast<float>(j), 0};
    }
  }
  h.hand_type = 1;
  return h;
}

struct History {
  std::unique_ptr<aai_hand_track_state> state = std::make_unique<aai_hand_track_state>();
  // One frame of a hand with gesture `g` whose keypoints all moved by (dx, dy) since the last.
  int32_t Step(const aai_hand_keypoint_result& hand, int32_t gesture, double time_ms) {
    state->current = hand;
    state->current.gesture = gesture;
    state->current.gesture_score = 0.9f;
    aai_hand_analyse_pose(&state->current, time_ms);
    state->current.gesture = gesture;
    return aai_hand_update_history(state.get());
  }
};

TEST(HandHistory, FirstEntriesHaveTheirFixedMotionFields) {
  History h;
  aai_hand_keypoint_result hand = UprightHand(200, 300);
  h.Step(hand, 5, 1000.0);
  const aai_hand_keypoint_result& e0 = h.state->history[0];
  EXPECT_EQ(e0.time_step, 1.1920928955078125e-7);
  for (int j = 0; j < 21; ++j) EXPECT_EQ(e0.displacements[j].x, 0.0f);
  hand.keypoints[3].x -= 50.0f;
  h.Step(hand, 5, 1033.0);
  const aai_hand_keypoint_result& e1 = h.state->history[1];
  for (int j = 0; j < 21; ++j) EXPECT_EQ(e1.cosines[j], 1.0f);
  EXPECT_FLOAT_EQ(e1.displacements[3].x, -50.0f);
  EXPECT_NEAR(e1.time_step, 0.033, 1e-6);
  EXPECT_EQ(h.state->history_count, 2);
}

TEST(HandHistory, DominantGestureOfAnEmptyHistogramIs25) {
  History h;
  for (int i = 0; i < 3; ++i) h.Step(UprightHand(100, 100), 0, 10.0 * i);
  EXPECT_EQ(aai_hand_dominant_gesture(h.state.get(), 1, 2), 25);
  h.state->history[1].gesture = 7;
  h.state->history[2].gesture = 3;
  EXPECT_EQ(aai_hand_dominant_gesture(h.state.get(), 1, 2), 7);  // ties go to the larger code
}

// A palm sweeping left and right three times beyond its width gives action 2, over a history
// far longer than the ring; the action is not reported again while the window still holds it.
TEST(HandHistory, WavingPalmGivesAction2AcrossTheRing) {
  History h;
  int32_t seen = 0;
  double t = 0.0;
  for (int frame = 0; frame < 120; ++frame) {
    const int phase = frame % 16;
    const float offset = 8.0f * static_cast<float>(phase < 8 ? phase : 16 - phase) * 20.0f;
    const int32_t action = h.Step(UprightHand(100.0f + offset, 300.0f), 5, t);
    t += 33.0;
    if (action == 2) ++seen;
    EXPECT_TRUE(action == -1 || action == 2) << action;
  }
  EXPECT_GT(seen, 0);
  EXPECT_EQ(h.state->history_count, 120);
}

// Gesture 5 right after gesture 10 within 50 ms gives 8, and the reverse 9; a still hand with
// one gesture gives none.
TEST(HandHistory, GestureChangesGiveActions8And9) {
  const struct {
    int32_t before;
    int32_t now;
    int32_t action;
  } cases[] = {{10, 5, 8}, {5, 10, 9}, {5, 5, -1}, {13, 10, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    History h;
    // The palm faces away for hand type 1 when the spread is at most -50 or positive.
    h.Step(UprightHand(100, 100), c.before, 0.0);
    h.Step(UprightHand(100, 100), c.before, 20.0);
    EXPECT_EQ(h.Step(UprightHand(100, 100), c.now, 40.0), c.action);
  }
}

TEST(HandHistory, NullStateHasNoAction) { EXPECT_EQ(aai_hand_update_history(nullptr), -1); }

}  // namespace
