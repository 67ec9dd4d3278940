/*
 * Runs the writing context on scripted networks and a scripted clock, so the tests decide what is
 * seen in each frame. Writer connects the script, the context, the result list and one fixed
 * image, and its Process moves the clock on before handling a frame. Tests change the script
 * between frames and read the pen's state and events from the list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "inference/aai/hand/aai_ar_writing.h"
#include "scripted_hands.h"

namespace {

using aai_hand_test::Script;

// The members are initialised in the order of declaration, so image must stand before frame, which
// points into it.
struct Writer {
  Script script;
  aai_ar_writing_context* ctx = nullptr;
  aai_ar_writing_info* info = aai_create_ar_writing_info(4);
  aai_hand_test::Image image = aai_hand_test::PositionFrame(640, 480, AAI_FORMAT_BGR);
  aai_matrix* frame = image.get();
  Writer() {
    const aai_ar_writing_config config{0, 1, 10, nullptr, nullptr, ""};
    const aai_hand_networks networks = script.Networks();
    ctx = aai_create_ar_writing_context_with_networks(&config, &networks);
    // The context gets the script's address for its clock, so the script must outlive it. The
    // destructor destroys the context in its body, before the members go.
    if (ctx != nullptr) aai_ar_writing_set_clock(ctx, Script::Clock, &script);
    script.hands = {{300, 200, 380, 280, 0.9f}};
  }
  ~Writer() {
    if (ctx != nullptr) aai_destroy_ar_writing_context(&ctx);
    aai_destroy_ar_writing_info(&info);
  }
  int32_t Process() {
    script.now += 33.0;
    return aai_ar_writing_process(info, frame, ctx);
  }
};

// The second argument is the pen's state. At speed 0.5 even a score of 1 can't put the pen down,
// while a score of 0 keeps it down, so a fast stroke doesn't break up. A negative speed gives 0.2,
// the score used for the threshold case in PenRules.
TEST(ArWriting, ThresholdsFollowSpeed) {
  EXPECT_NEAR(aai_ar_writing_threshold(0.5f, 0), 1.614f, 1e-3f);
  EXPECT_NEAR(aai_ar_writing_threshold(0.5f, 1), -0.154f, 1e-3f);
  EXPECT_FLOAT_EQ(aai_ar_writing_threshold(-1.0f, 0), 0.2f);
}

TEST(ArWriting, ListsAndContextsRefuseBadArguments) {
  EXPECT_EQ(aai_create_ar_writing_info(0), nullptr);
  // Too large a request is cut to 32, whereas 0 gives no list at all.
  aai_ar_writing_info* info = aai_create_ar_writing_info(100);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->capacity, 32);
  EXPECT_EQ(aai_destroy_ar_writing_info(&info), 0);
  EXPECT_EQ(aai_destroy_ar_writing_info(nullptr), 1);
  EXPECT_EQ(aai_create_ar_writing_context(nullptr), nullptr);
  const aai_ar_writing_config missing{
      0, 1, 10, "/nonexistent/hand.model", "/nonexistent/ar_writing.model", ""};
  EXPECT_EQ(aai_create_ar_writing_context(&missing), nullptr);
  Writer w;
  ASSERT_NE(w.ctx, nullptr);
  EXPECT_EQ(aai_ar_writing_process(nullptr, w.frame, w.ctx), 1);
  EXPECT_EQ(aai_ar_writing_process(w.info, nullptr, w.ctx), 1);
}

// The pen rules from one table: the pen goes down only for a close pinch, a palm turned towards
// the camera and a writing score above the threshold of the pen's state.
TEST(ArWriting, PenRules) {
  const struct {
    const char* what;
    float pinch;
    bool mirrored;
    float score;
    int32_t pen_state;
  } cases[] = {
      {"close pinch, high score", 0.0f, false, 0.9f, 1},
      {"tips apart", 0.8f, false, 0.99f, 0},
      {"palm turned away", 0.0f, true, 0.99f, 0},
      {"score at the threshold", 0.0f, false, 0.2f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Writer for each case makes this the first frame, where a pen that is down has also
    // just gone down. That is why pen_state and pen_down must agree below.
    Writer w;
    w.script.pinch = c.pinch;
    w.script.mirrored = c.mirrored;
    w.script.writing_score = c.score;
    ASSERT_EQ(w.Process(), 0);
    ASSERT_EQ(w.info->count, 1);
    EXPECT_EQ(w.info->items[0].pen_state, c.pen_state);
    EXPECT_EQ(w.info->items[0].pen_down, c.pen_state);
  }
}

// The pen-down event comes once per stroke; a hand lost for four frames continues its stroke,
// and after five it is gone.
TEST(ArWriting, StrokesSurviveShortGaps) {
  Writer w;
  ASSERT_EQ(w.Process(), 0);
  ASSERT_EQ(w.info->count, 1);
  const int32_t id = w.info->items[0].track_id;
  EXPECT_EQ(w.info->items[0].pen_down, 1);
  ASSERT_EQ(w.Process(), 0);
  ASSERT_EQ(w.info->count, 1);
  EXPECT_EQ(w.info->items[0].pen_state, 1);
  EXPECT_EQ(w.info->items[0].pen_down, 0);
  const float pen_x = w.info->items[0].pen_x;
  EXPECT_NEAR(pen_x, 324.0f, 2.0f);

  const std::vector<aai_hand_box> hands = w.script.hands;
  w.script.hands.clear();  // the hand is not seen
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(w.Process(), 0);
    // The list is empty during the gap although the track is kept, so a caller can't take an empty
    // list as the end of a stroke.
    EXPECT_EQ(w.info->count, 0);
  }
  w.script.hands = hands;
  ASSERT_EQ(w.Process(), 0);
  ASSERT_EQ(w.info->count, 1);
  EXPECT_EQ(w.info->items[0].track_id, id);
  EXPECT_EQ(w.info->items[0].pen_down, 0) << "the stroke continues";

  w.script.hands.clear();
  for (int i = 0; i < 12; ++i) ASSERT_EQ(w.Process(), 0);
  w.script.hands = hands;
  // A new track may take some frames to be reported. The loop stops at the first report, because
  // pen_down is set for that one frame and a further call would clear it.
  for (int i = 0; i < 10 && w.info->count == 0; ++i) ASSERT_EQ(w.Process(), 0);
  ASSERT_EQ(w.info->count, 1);
  EXPECT_NE(w.info->items[0].track_id, id);
  EXPECT_EQ(w.info->items[0].pen_down, 1) << "a new stroke";
}

}  // namespace
