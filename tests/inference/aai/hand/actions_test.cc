#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// A hand with its palm turned over: the little finger on the left of the index finger.
aai_hand_keypoint_result TurnedHand(float x, float y) {
  aai_hand_keypoint_result h = UprightHand(x, y);
  for (int j = 1; j <= 20; ++j) h.keypoints[j].x = 2 * x - h.keypoints[j].x;
  return h;
}

// Moves the ring fingertip and turns the palm from t = 1 to t = -1 (or back): the palm spread
// changes sign while the tip crosses the wrist.
aai_hand_keypoint_result RollingHand(float t) {
  aai_hand_keypoint_result h = UprightHand(300, 300);
  h.keypoints[5].x = 300 - 20 * t;
  h.keypoints[17].x = 300 + 40 * t;
  h.keypoints[16].x = 300 + 100 * t;
  return h;
}

// Every motion rule from one table: each script of frames must give its action at least once and
// no other action.
TEST(HandHistory, MotionRulesGiveTheirActions) {
  using Script = std::function<int32_t(int frame, aai_hand_keypoint_result* hand, double* t)>;
  const struct {
    const char* what;
    int frames;
    int32_t action;
    Script script;
  } cases[] = {
      {"level palm sweeping left", 10, 1,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = UprightHand(400.0f - 10.0f * static_cast<float>(f), 300);
         return 13;
       }},
      {"turned palm sweeping right", 10, 0,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = TurnedHand(200.0f + 10.0f * static_cast<float>(f), 300);
         return 13;
       }},
      {"palm rolling with the tip crossing left", 12, 4,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = RollingHand(std::max(-1.0f, 1.0f - 0.25f * static_cast<float>(f)));
         return 1;
       }},
      {"palm rolling with the tip crossing right", 12, 3,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = RollingHand(std::min(1.0f, -1.0f + 0.25f * static_cast<float>(f)));
         return 1;
       }},
      {"ring tip lifted, then held", 7, 5,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = UprightHand(300, 300);
         h->keypoints[16].y = 300.0f - 30.0f * static_cast<float>(std::min(f, 4));
         return 1;
       }},
      {"ring tip lowered, then held", 7, 6,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = UprightHand(300, 300);
         h->keypoints[16].y = 300.0f + 30.0f * static_cast<float>(std::min(f, 4));
         return 1;
       }},
      {"two taps of gesture 10 within gesture 13", 7, 7,
       [](int f, aai_hand_keypoint_result* h, double*) {
         *h = UprightHand(300, 300);
         return (f == 0 || f == 3) ? 10 : 13;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    History h;
    double t = 0.0;
    int32_t seen = 0;
    for (int f = 0; f < c.frames; ++f) {
      aai_hand_keypoint_result hand{};
      const int32_t gesture = c.script(f, &hand, &t);
      const int32_t action = h.Step(hand, gesture, t);
      t += 33.0;
      if (action == c.action) ++seen;
      EXPECT_TRUE(action == -1 || action == c.action) << "frame " << f << " action " << action;
    }
    EXPECT_GT(seen, 0);
    // The wave's segment stays in the window; its action is not reported again.
    if (c.action == 3 || c.action == 4) {
      EXPECT_EQ(seen, 1);
    }
  }
}

TEST(HandHistory, NullStateHasNoAction) { EXPECT_EQ(aai_hand_update_history(nullptr), -1); }

}  // namespace
