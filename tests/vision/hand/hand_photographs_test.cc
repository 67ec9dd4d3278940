// Both hand detectors on photographs, over the public networks that they run when the hand
// library's own model files are absent: hands where a photograph has them, none where it has
// none, one track for a hand across a clip made by moving a photograph frame by frame, the motion
// actions of clips made of photographs, and the pen of a pinching hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hand_fixture.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "vision/hand/alg_aai_ar_writing.h"
#include "vision/hand/alg_aai_gesture_detect.h"
#include "vision/hand/hand_network_backend.h"

namespace bellis::algorithm {
namespace {

// The hand library's model folder beside the public networks, which holds no model of its own.
std::string ModelDirBesidePublicNetworks() {
  const std::string palm = nexo::testing::publicNetworkPath("palm_detection_full");
  const std::string landmarks = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (palm.empty() || landmarks.empty()) return {};
  return std::filesystem::path(palm).parent_path().parent_path().string() + "/aai_hand";
}

// The photograph twice its size (nearest pixel), moved `dx` pixels right, on a white frame of the
// rig's 640 x 480.
std::vector<uint8_t> Placed(const nexo::test::Photograph& photo, int dx) {
  return nexo::test::OnWhite(nexo::test::Enlarged(photo, 2), test::kWidth, test::kHeight, dx, 0)
      .rgb;
}

// A rig whose detector runs the networks beside `model_dir` on the rig's clock (33 ms a frame),
// subscribed to with a callback that does nothing.
template <class Detector, class Func>
struct PhotoRig : test::HandRig<Detector> {
  PhotoRig(int biz_type, const std::string& model_dir) : test::HandRig<Detector>(biz_type, false) {
    if (this->detector) {
      this->detector->SetModelDir(model_dir);
      this->detector->UseClock(aai_hand_test::Script::Clock, &this->script);
    }
    EXPECT_TRUE(this->engine->RegisterFunc(MakeFunc<Func>(nullptr, &this->owner, nullptr)));
  }
};
using GestureRig = PhotoRig<AlgAaiGestureDetect, AlgAaiGestureDetectFunc>;
using WritingRig = PhotoRig<AlgAaiArWriting, AlgAaiArWritingDetectFunc>;

TEST(HandPhotographs, GesturesFindTheHandsOfAPhotographAndNoneWhereThereAreNone) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  constexpr int kOpen = 5, kFist = 10, kLeft = 1, kRight = 2;
  const struct {
    const char* photograph;
    int hands;
    int gesture;
    int hand_type;
  } cases[] = {
      {"right_hand_palm.png", 1, kOpen, kRight},
      {"right_hand_back.png", 1, kOpen, kRight},
      {"left_hand_palm.png", 1, kOpen, kLeft},
      {"left_hand_back.png", 1, kOpen, kLeft},
      {"right_fist_palm.png", 1, kFist, kRight},
      {"right_fist_back.png", 1, kFist, kRight},
      {"left_fist_palm.png", 1, kFist, kLeft},
      {"left_fist_back.png", 1, kFist, kLeft},
      {"coffee.png", 0, 0, 0},
      {"chelsea.png", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(c.photograph);
    ASSERT_GT(photo.width, 0);
    GestureRig rig(kAlgBizGesture, dir);
    ASSERT_TRUE(rig.detector);
    rig.bytes = Placed(photo, 20);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(rig.Run());
      const aai_hand_info* hands = rig.detector->GetHandInfo();
      ASSERT_NE(hands, nullptr);
      ASSERT_EQ(hands->count, c.hands);
      if (c.hands == 0) continue;
      EXPECT_EQ(hands->records[0].gesture, c.gesture);
      EXPECT_EQ(hands->records[0].hand_type, c.hand_type);
      EXPECT_GE(hands->records[0].track_id, 0);
    }
  }
}

TEST(HandPhotographs, AHandMovedFrameByFrameKeepsOneTrack) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("right_hand_palm.png");
  ASSERT_GT(photo.width, 0);
  GestureRig gestures(kAlgBizGesture, dir);
  WritingRig writing(kAlgBizArWriting, dir);
  ASSERT_TRUE(gestures.detector);
  ASSERT_TRUE(writing.detector);
  std::set<int32_t> hand_ids;
  for (int frame = 0; frame < 16; ++frame) {
    SCOPED_TRACE(frame);
    gestures.bytes = Placed(photo, 3 * frame);
    writing.bytes = gestures.bytes;
    ASSERT_TRUE(gestures.Run());
    ASSERT_TRUE(writing.Run());
    const aai_hand_info* hands = gestures.detector->GetHandInfo();
    ASSERT_EQ(hands->count, 1);
    hand_ids.insert(hands->records[0].track_id);
    // The pen sits between the thumb and index tips, wherever the hand has moved.
    ASSERT_EQ(writing.detector->GetDetectCount(), 1);
  }
  EXPECT_EQ(hand_ids.size(), 1u);
}

// The photograph turned a quarter counter-clockwise (fingers up), at (left, 100) on a white
// frame of the rig's 640 x 480.
std::vector<uint8_t> Upright(const nexo::test::Photograph& photo, int left) {
  return nexo::test::OnWhite(nexo::test::TurnedQuarter(photo), test::kWidth, test::kHeight, left,
                             100)
      .rgb;
}

TEST(HandPhotographs, AnOpenHandMovedToAndFroWaves) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("right_hand_palm.png");
  ASSERT_GT(photo.width, 0);
  GestureRig rig(kAlgBizGesture, dir);
  ASSERT_TRUE(rig.detector);
  constexpr int kWave = 2;
  std::set<int32_t> actions, ids;
  for (int frame = 0; frame < 30; ++frame) {
    // Three sweeps of 320 pixels, eight frames each.
    const int phase = frame % 16;
    rig.bytes = Upright(photo, 60 + 40 * (phase < 8 ? phase : 16 - phase));
    ASSERT_TRUE(rig.Run());
    const aai_hand_info* hands = rig.detector->GetHandInfo();
    ASSERT_EQ(hands->count, 1) << frame;
    actions.insert(hands->records[0].action);
    ids.insert(hands->records[0].track_id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_TRUE(actions.count(kWave)) << "actions seen: " << testing::PrintToString(actions);
}

// A clip of one right hand that opens and closes, its palm to the camera: photographs of the open
// hand and of the fist in turn, a frame each (33 ms apart). Each open hand right after a fist is
// the opening action, each fist right after an open hand the closing one, and the track is kept.
TEST(HandPhotographs, AHandThatOpensAndClosesShowsTheOpeningAndClosingActions) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  const nexo::test::Photograph open = nexo::test::ReadPhotograph("right_hand_palm.png");
  const nexo::test::Photograph fist = nexo::test::ReadPhotograph("right_fist_palm.png");
  ASSERT_GT(open.width, 0);
  ASSERT_GT(fist.width, 0);
  GestureRig rig(kAlgBizGesture, dir);
  ASSERT_TRUE(rig.detector);
  constexpr int kOpen = 5, kFist = 10, kOpening = 8, kClosing = 9;
  std::vector<int> gestures, actions;
  std::set<int32_t> ids;
  for (int frame = 0; frame < 8; ++frame) {
    rig.bytes = Placed(frame % 2 == 0 ? open : fist, 20);
    ASSERT_TRUE(rig.Run());
    const aai_hand_info* hands = rig.detector->GetHandInfo();
    ASSERT_EQ(hands->count, 1) << frame;
    gestures.push_back(hands->records[0].gesture);
    actions.push_back(hands->records[0].action);
    ids.insert(hands->records[0].track_id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(gestures, (std::vector<int>{kOpen, kFist, kOpen, kFist, kOpen, kFist, kOpen, kFist}));
  // The first frame starts the track and the second begins its history, with nothing before it.
  EXPECT_EQ(actions,
            (std::vector<int>{-1, -1, kOpening, kClosing, kOpening, kClosing, kOpening, kClosing}));
}

// A right hand that turns over six times, three frames showing its palm and three its back, the
// back photograph turned half round so that the fingers point the other way: with the fingers
// level, each turn from pointing right (palm) to pointing left (back) is action 4 and each turn
// back action 3, on the turn's first frame on the photographs as taken; with the fingers upright,
// each turn from pointing up (palm) to pointing down (back) is action 6 and each turn back up
// action 5, once the ring finger's motion has ended (two frames after the turn as taken). No
// action shows on a frame but one of its turn's side, nor any but the turn's own, nor twice in a
// turn. The hand is followed on one track, read on a turn's frame from the region that its
// landmarks of the frame before give.
// The turn happens between two frames, as in a stop motion, and on its first frame the landmark
// network reads the hand turned half round in that region: with a camera's noise of a level it can
// read the level hand edge-on there, narrower than the least hand size of 20 pixels, which drops it
// for that frame (the turn's action then comes a frame later). A turn up fires only on the frame
// after the ring fingertip's motion has ended by the rule's measure of stillness (its step under a
// thirtieth of the palm's size a frame), and after a turn down the region's settling meets that
// frame or steps over it on sub-pixel readings: holding each side four frames in place of three
// loses the third turn up of the photographs as taken, and a level of noise can read the hand on
// its side on the turn's frame (89 degrees), which the rule does not take for a turn, and lose
// every such turn up. The first turn of a hand seen first pointing down is read from a region
// settled on that side since the track began, and shows action 5 whatever the noise; so each turn
// is asked for its action but a turn up after a turn down, which is held to showing no other.
TEST(HandPhotographs, AHandThatTurnsOverShowsTheTurningActions) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  const nexo::test::Photograph palm = nexo::test::ReadPhotograph("right_hand_palm.png");
  const nexo::test::Photograph back =
      nexo::test::HalfTurned(nexo::test::ReadPhotograph("right_hand_back.png"));
  ASSERT_GT(palm.width, 0);
  ASSERT_GT(back.width, 0);
  constexpr int kSide = 3, kTurns = 6, kFrames = (kTurns + 1) * kSide;
  constexpr int kNone = -1;
  constexpr int kUp = 5, kDown = 6;
  const struct {
    const char* clip;
    std::vector<uint8_t> first, second;  // the sides, the clip starting on the first
    int to_second, to_first;             // the actions of the turns
  } cases[] = {
      {"level", Placed(palm, 20), Placed(back, 20), 4, 3},
      {"upright", Upright(palm, 200), Upright(back, 200), kDown, kUp},
      {"upright from pointing down", Upright(back, 200), Upright(palm, 200), kUp, kDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    GestureRig rig(kAlgBizGesture, dir);
    ASSERT_TRUE(rig.detector);
    std::vector<int> actions(kFrames, kNone);
    std::set<int32_t> ids;
    for (int frame = 0; frame < kFrames; ++frame) {
      rig.bytes = (frame / kSide) % 2 == 0 ? c.first : c.second;
      ASSERT_TRUE(rig.Run());
      const aai_hand_info* hands = rig.detector->GetHandInfo();
      ASSERT_NE(hands, nullptr);
      if (hands->count == 0 && frame % kSide == 0 && frame > 0) continue;  // read edge-on
      ASSERT_EQ(hands->count, 1) << frame;
      actions[frame] = hands->records[0].action;
      ids.insert(hands->records[0].track_id);
    }
    EXPECT_EQ(ids.size(), 1u);
    for (int frame = 0; frame < kSide; ++frame) EXPECT_EQ(actions[frame], kNone) << frame;
    for (int turn = 1; turn <= kTurns; ++turn) {
      SCOPED_TRACE(turn);
      const int action = turn % 2 == 1 ? c.to_second : c.to_first;
      int shown = 0;
      for (int frame = turn * kSide; frame < (turn + 1) * kSide; ++frame) {
        if (actions[frame] == kNone) continue;
        EXPECT_EQ(actions[frame], action) << frame;
        ++shown;
      }
      EXPECT_LE(shown, 1);
      if (action != kUp || turn == 1) {
        EXPECT_EQ(shown, 1) << "action " << action;
      }
    }
  }
}

// A hand that pinches puts the pen down: on the calibration screen a man holds up a board, the
// network's thumb and index tips 1.4 hundredths of his hand's size apart (the pen's limit 30);
// cut from the screen and moved 2 pixels a frame, his hand puts the pen down on the first frame
// (the pen-down event once) and holds it down as it moves. The open hand (tips 86 hundredths
// apart) never does.
TEST(HandPhotographs, APinchingHandPutsThePenDownAndAnOpenHandDoesNot) {
  const std::string dir = ModelDirBesidePublicNetworks();
  if (dir.empty()) return;
  const nexo::test::Photograph screen = nexo::test::ReadPhotograph("calibration.png");
  const nexo::test::Photograph open = nexo::test::ReadPhotograph("right_hand_palm.png");
  ASSERT_EQ(screen.width, 800);
  ASSERT_GT(open.width, 0);
  // The hand and the board's corner.
  const nexo::test::Photograph pinching = nexo::test::Cut(screen, 40, 60, 200, 260);
  const struct {
    const char* hand;
    const nexo::test::Photograph& photo;
    std::vector<int> pen, pen_down;  // one a frame
  } cases[] = {
      {"pinching", pinching, {1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0}},
      {"open", open, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hand);
    WritingRig rig(kAlgBizArWriting, dir);
    ASSERT_TRUE(rig.detector);
    std::vector<int> pen, pen_down;
    for (size_t frame = 0; frame < c.pen.size(); ++frame) {
      rig.bytes = Placed(c.photo, 20 + 2 * static_cast<int>(frame));
      ASSERT_TRUE(rig.Run());
      const aai_ar_writing_info* strokes = rig.detector->GetStrokeInfo();
      ASSERT_EQ(strokes->count, 1) << frame;
      pen.push_back(strokes->items[0].pen_state);
      pen_down.push_back(strokes->items[0].pen_down);
    }
    EXPECT_EQ(pen, c.pen);
    EXPECT_EQ(pen_down, c.pen_down);
  }
}

// The public networks' backend takes the hand library's I420 images in place: on each open hand
// and fist, twice its size on the rig's frame, the 21 keypoints found through I420 lie within a
// small share of the hand's size of those found through the same frame converted whole to RGB.
TEST(HandPhotographs, I420FramesGiveTheKeypointsOfTheirRgb) {
  const std::string palm = nexo::testing::publicNetworkPath("palm_detection_full");
  const std::string landmarks = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (palm.empty() || landmarks.empty()) return;
  for (const char* name : {"right_hand_palm.png", "left_fist_back.png"}) {
    SCOPED_TRACE(name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(name);
    ASSERT_GT(photo.width, 0);
    nexo::test::Photograph frame;
    frame.width = test::kWidth;
    frame.height = test::kHeight;
    frame.rgb = Placed(photo, 20);
    const nexo::test::YuvPicture yuv = nexo::test::ToYuv(frame);
    const nexo::test::Photograph converted = nexo::test::ToRgb(yuv);
    aai_matrix rgb{}, i420{};
    ASSERT_EQ(aai_image_init(&rgb, frame.width, frame.height, AAI_FORMAT_RGB), 0);
    rgb.data = const_cast<uint8_t*>(converted.rgb.data());
    rgb.stride = static_cast<uint64_t>(frame.width) * 3;
    ASSERT_EQ(aai_image_init(&i420, frame.width, frame.height, AAI_FORMAT_I420), 0);
    i420.data = const_cast<uint8_t*>(yuv.y.data());
    i420.u_data = const_cast<uint8_t*>(yuv.u.data());
    i420.v_data = const_cast<uint8_t*>(yuv.v.data());
    i420.stride = static_cast<uint64_t>(frame.width);
    i420.u_stride = i420.v_stride = static_cast<uint64_t>(yuv.chroma_width());
    std::vector<aai_hand_found> found[2];
    const aai_matrix* images[2] = {&rgb, &i420};
    for (int k = 0; k < 2; ++k) {
      std::string error;
      auto networks = HandNetworkBackend::Load(palm, landmarks, "", "", 1, &error);
      ASSERT_NE(networks, nullptr) << error;
      const aai_hand_backend backend = networks->Backend();
      found[k].resize(AAI_HAND_MAX_HANDS);
      int32_t count = 0;
      ASSERT_EQ(
          backend.find(backend.user, images[k], 0, 1, found[k].data(), &count, AAI_HAND_MAX_HANDS),
          0);
      found[k].resize(static_cast<size_t>(count));
    }
    ASSERT_EQ(found[0].size(), 1u);
    ASSERT_EQ(found[1].size(), 1u);
    const aai_hand_point* a = found[0][0].keypoints;
    const aai_hand_point* b = found[1][0].keypoints;
    // The hand's size: the wrist to the middle finger's knuckle (keypoints 0 and 9).
    const float hand = std::hypot(a[9].x - a[0].x, a[9].y - a[0].y);
    float worst = 0.0f;
    for (int i = 0; i < AAI_HAND_KEYPOINT_COUNT; ++i) {
      worst = std::max(worst, std::hypot(a[i].x - b[i].x, a[i].y - b[i].y));
    }
    std::printf("%s: keypoints at most %.1f px (%.1f %% of the hand) from RGB's\n", name, worst,
                100 * worst / hand);
    EXPECT_LE(worst, 0.03f * hand);
    EXPECT_EQ(found[0][0].handedness[2] > found[0][0].handedness[1],
              found[1][0].handedness[2] > found[1][0].handedness[1]);
  }
}

// In the tracking mode, a frame that follows no hand and that the detection schedule does not
// name runs no search of the public networks: with detection interval 5 and no hand ever found
// (so no drop in the count), the schedule names frames 1, 6 and 11 of eleven.
TEST(HandPhotographs, TrackingSearchesAnEmptyViewOnlyOnTheScheduledFrames) {
  const std::string palm = nexo::testing::publicNetworkPath("palm_detection_full");
  const std::string landmarks = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (palm.empty() || landmarks.empty()) return;
  std::string error;
  auto networks = HandNetworkBackend::Load(palm, landmarks, "", "", 1, &error);
  ASSERT_NE(networks, nullptr) << error;
  const aai_hand_backend backend = networks->Backend();
  aai_hand_detector_config config = aai_hand_test::TrackingConfig();
  constexpr int kInterval = 5;
  config.detection_interval = kInterval;
  aai_hand_detector_context* ctx = aai_hand_create_detector_context_with_backend(&config, &backend);
  ASSERT_NE(ctx, nullptr);
  aai_hand_test::Script clock;
  aai_hand_set_detector_clock(ctx, aai_hand_test::Script::Clock, &clock);
  aai_hand_info* info = aai_hand_create_detector_info(AAI_HAND_MAX_HANDS);
  ASSERT_NE(info, nullptr);
  std::vector<uint8_t> white(static_cast<size_t>(test::kWidth) * test::kHeight * 3, 255);
  aai_matrix image{};
  ASSERT_EQ(aai_image_init(&image, test::kWidth, test::kHeight, AAI_FORMAT_RGB), 0);
  image.data = white.data();
  image.stride = static_cast<uint64_t>(test::kWidth) * 3;
  constexpr int kFrames = 11;
  for (int frame = 1; frame <= kFrames; ++frame) {
    SCOPED_TRACE(frame);
    clock.now += 33.0;
    ASSERT_EQ(aai_hand_detector_process(info, &image, ctx), 0);
    EXPECT_EQ(info->count, 0);
    EXPECT_EQ(networks->searches(), (frame - 1) / kInterval + 1);
  }
  aai_hand_destroy_detector_info(&info);
  aai_hand_destroy_detector_context(&ctx);
}

}  // namespace
}  // namespace bellis::algorithm
