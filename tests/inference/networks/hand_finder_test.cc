// The hand finder on photographs: its keypoints against points placed by hand, no hand where
// there is none, which hand it is, small hands found by the close search, a hand followed
// across a clip made by moving a photograph, and searches run only when asked for.

#include "inference/networks/hand_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "inference/networks/close_search.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace nexo::networks {
namespace {

// Keypoints placed by hand on a photograph, in its pixels: the wrist, the middle finger's base
// and the five fingertips.
struct Placed {
  int index;
  float x, y;
};
struct PlacedHand {
  const char* photograph;
  Placed points[7];
};
constexpr PlacedHand kPlaced[] = {
    {"right_hand_palm.png",
     {{0, 52, 96},
      {9, 155, 90},
      {4, 182, 183},
      {8, 241, 113},
      {12, 255, 83},
      {16, 235, 45},
      {20, 197, 23}}},
    {"left_hand_back.png",
     {{0, 55, 100},
      {9, 150, 93},
      {4, 192, 177},
      {8, 258, 127},
      {12, 273, 83},
      {16, 248, 48},
      {20, 207, 27}}},
};

class HandFinderTest : public ::testing::Test {
 protected:
  // With `bodies`, the body networks too.
  bool Load(const char* palm = "palm_detection_full", const char* landmarks = "hand_landmark_full",
            int threads = 1, bool bodies = false) {
    HandFinder::Options options;
    options.palm_model = nexo::testing::publicNetworkPath(palm);
    options.landmark_model = nexo::testing::publicNetworkPath(landmarks);
    options.threads = threads;
    if (options.palm_model.empty() || options.landmark_model.empty()) return false;
    if (bodies) {
      options.body_detector = nexo::testing::publicNetworkPath("pose_detection");
      options.body_landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
      if (options.body_detector.empty() || options.body_landmarks.empty()) return false;
    }
    std::string error;
    EXPECT_TRUE(finder_.load(options, &error)) << error;
    return finder_.loaded();
  }

  std::vector<FoundHand> Find(const test::Photograph& photo, bool follow = false) {
    std::vector<FoundHand> hands;
    EXPECT_TRUE(finder_.find(FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width,
                                               photo.height, photo.width * 3),
                             follow, !follow, 4, &hands));
    return hands;
  }

  HandFinder finder_;
};

TEST_F(HandFinderTest, KeypointsLieWithinAQuarterPalmOfPointsPlacedByHand) {
  if (!Load()) return;
  for (const PlacedHand& placed : kPlaced) {
    SCOPED_TRACE(placed.photograph);
    const test::Photograph photo = test::ReadPhotograph(placed.photograph);
    ASSERT_GT(photo.width, 0);
    const std::vector<FoundHand> hands = Find(photo);
    ASSERT_EQ(hands.size(), 1u);
    const Placed& wrist = placed.points[0];
    const Placed& middle = placed.points[1];
    const float palm = std::hypot(middle.x - wrist.x, middle.y - wrist.y);
    float worst = 0.0f;
    for (const Placed& p : placed.points) {
      const HandKeypoint& k = hands[0].keypoints[p.index];
      const float error = std::hypot(k.x - p.x, k.y - p.y);
      EXPECT_LT(error, palm / 4) << "keypoint " << p.index;
      worst = std::max(worst, error / palm);
    }
    RecordProperty(placed.photograph, std::to_string(worst));
  }
}

TEST_F(HandFinderTest, TellsRightFromLeftAndFindsNoHandWhereThereIsNone) {
  if (!Load()) return;
  const struct {
    const char* photograph;
    int hands;
    bool right;
  } cases[] = {
      {"right_hand_palm.png", 1, true}, {"right_hand_back.png", 1, true},
      {"left_hand_palm.png", 1, false}, {"left_hand_back.png", 1, false},
      {"right_fist_palm.png", 1, true}, {"right_fist_back.png", 1, true},
      {"left_fist_palm.png", 1, false}, {"left_fist_back.png", 1, false},
      {"coffee.png", 0, false},         {"chelsea.png", 0, false},
      {"astronaut.png", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    const test::Photograph photo = test::ReadPhotograph(c.photograph);
    ASSERT_GT(photo.width, 0);
    const std::vector<FoundHand> hands = Find(photo);
    ASSERT_EQ(static_cast<int>(hands.size()), c.hands);
    if (c.hands == 0) continue;
    EXPECT_GT(hands[0].presence, 0.5f);
    EXPECT_EQ(hands[0].right_hand > 0.5f, c.right) << hands[0].right_hand;
    EXPECT_TRUE(hands[0].from_palm);
  }
}

// Hands some 40 pixels long in 640 x 480 pictures, 12 of the palm detector's input pixels when
// the picture is letterboxed into it, where it finds none: the close search's squares of the
// detector's own side near the people found find them, each searching call looking at one, or the
// region a body's hand points give. On the two people passing a ball, one hand each, the wrist in
// the box placed by hand around that hand; on pictures without hands, none over two rounds of the
// squares. Each picture is a test of its own: under the
// sanitizers all of them in one would near the time limit of a single test.
struct WristBox {
  const char* who;
  float left, top, right, bottom;
};
struct CloseSearchCase {
  const char* photograph;
  std::vector<WristBox> hands;
};

class HandFinderCloseSearch : public HandFinderTest,
                              public ::testing::WithParamInterface<CloseSearchCase> {};

TEST_P(HandFinderCloseSearch, FindsSmallHandsAndNoneWhereThereAreNone) {
  if (!Load("palm_detection_full", "hand_landmark_full", 1, true)) return;
  const CloseSearchCase& c = GetParam();
  const test::Photograph photo = test::ReadPhotograph(c.photograph);
  ASSERT_GT(photo.width, 0);
  constexpr int kPalmInput = 192;
  const size_t squares = closeSearchSquares(0, 0, photo.width, photo.height, kPalmInput).size();
  ASSERT_GT(squares, 0u);
  std::vector<FoundHand> hands;
  // A round of the squares finds the hands; two show that none is found where there is none.
  const size_t calls = c.hands.empty() ? 2 * squares : squares + 1;
  for (size_t call = 0; call < calls; ++call) {
    ASSERT_TRUE(finder_.find(FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width,
                                               photo.height, photo.width * 3),
                             true, true, 4, &hands));
    EXPECT_TRUE(!c.hands.empty() || hands.empty()) << "call " << call;
  }
  ASSERT_EQ(hands.size(), c.hands.size());
  for (const WristBox& box : c.hands) {
    EXPECT_TRUE(std::any_of(hands.begin(), hands.end(), [&box](const FoundHand& hand) {
      const HandKeypoint& wrist = hand.keypoints[0];
      return wrist.x >= box.left && wrist.x <= box.right && wrist.y >= box.top &&
             wrist.y <= box.bottom;
    })) << box.who;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandFinderTest, HandFinderCloseSearch,
    ::testing::Values(CloseSearchCase{"basketball1.png",
                                      {{"left man's, on the ball", 125, 138, 160, 172},
                                       {"right man's", 436, 216, 476, 270}}},
                      CloseSearchCase{"coffee.png", {}}, CloseSearchCase{"chelsea.png", {}},
                      CloseSearchCase{"astronaut.png", {}}),
    [](const ::testing::TestParamInfo<CloseSearchCase>& info) {
      std::string name = info.param.photograph;
      name.erase(name.find('.'));
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      return name;
    });

// The photograph moved by (dx, dy) on a frame of its size and a half, grey around it.
std::vector<uint8_t> Shifted(const test::Photograph& photo, int width, int height, int dx, int dy) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3, 128);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const int fx = x + dx, fy = y + dy;
      if (fx < 0 || fy < 0 || fx >= width || fy >= height) continue;
      const uint8_t* from = &photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3];
      std::copy(from, from + 3, &frame[(static_cast<size_t>(fy) * width + fx) * 3]);
    }
  }
  return frame;
}

TEST_F(HandFinderTest, FollowsAMovingHandFromItsLandmarksWithoutThePalmDetector) {
  if (!Load()) return;
  const test::Photograph photo = test::ReadPhotograph("right_hand_back.png");
  ASSERT_GT(photo.width, 0);
  const int width = photo.width * 3 / 2, height = photo.height * 3 / 2;
  std::vector<FoundHand> hands;
  std::array<HandKeypoint, kHandKeypoints> first{};
  float palm = 0.0f;
  for (int frame = 0; frame < 20; ++frame) {
    SCOPED_TRACE(frame);
    const int dx = 20 + 4 * frame, dy = 10 + 2 * frame;
    const std::vector<uint8_t> pixels = Shifted(photo, width, height, dx, dy);
    // The search is asked for on the first frame only.
    ASSERT_TRUE(
        finder_.find(FrameView::packed(PixelOrder::kRgb, pixels.data(), width, height, width * 3),
                     true, frame == 0, 4, &hands));
    ASSERT_EQ(hands.size(), 1u);
    // Found by the detector on the first frame only, read from its own landmarks after.
    EXPECT_EQ(hands[0].from_palm, frame == 0);
    EXPECT_EQ(finder_.searches(), 1);
    std::array<HandKeypoint, kHandKeypoints> k = hands[0].keypoints;
    for (HandKeypoint& p : k) {
      p.x -= static_cast<float>(dx);
      p.y -= static_cast<float>(dy);
    }
    if (frame == 0) {
      first = k;
      palm = std::hypot(k[9].x - k[0].x, k[9].y - k[0].y);
    }
    // The fingers move with the picture. (The wrist is left out: where the photograph cuts the
    // forearm, a larger region shows the cut, and the wrist slides towards it.)
    for (int i = 1; i < kHandKeypoints; ++i) {
      EXPECT_LT(std::hypot(k[i].x - first[i].x, k[i].y - first[i].y), palm / 4) << i;
    }
  }
  // Lost, and not looked for again until a search is asked for.
  const std::vector<uint8_t> empty(static_cast<size_t>(width) * height * 3, 128);
  ASSERT_TRUE(
      finder_.find(FrameView::packed(PixelOrder::kRgb, empty.data(), width, height, width * 3),
                   true, false, 4, &hands));
  EXPECT_TRUE(hands.empty());
  EXPECT_EQ(finder_.searches(), 1);
}

// With no hand followed and no search asked for, nothing runs and nothing is found, even with a
// hand in view: a tracker that keeps its own detection schedule gets no search off it. Asked
// for, the search finds the hand, and the next call unasked follows it without searching.
TEST_F(HandFinderTest, SearchesOnlyWhenAskedEvenWithNoHandFollowed) {
  if (!Load()) return;
  const test::Photograph photo = test::ReadPhotograph("right_hand_back.png");
  ASSERT_GT(photo.width, 0);
  const FrameView frame = FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width,
                                            photo.height, photo.width * 3);
  std::vector<FoundHand> hands;
  for (const bool follow : {false, true}) {
    ASSERT_TRUE(finder_.find(frame, follow, false, 4, &hands));
    EXPECT_TRUE(hands.empty()) << follow;
  }
  EXPECT_EQ(finder_.searches(), 0);
  ASSERT_TRUE(finder_.find(frame, true, true, 4, &hands));
  ASSERT_EQ(hands.size(), 1u);
  EXPECT_TRUE(hands[0].from_palm);
  ASSERT_TRUE(finder_.find(frame, true, false, 4, &hands));
  ASSERT_EQ(hands.size(), 1u);
  EXPECT_FALSE(hands[0].from_palm);
  EXPECT_EQ(finder_.searches(), 1);
}

TEST_F(HandFinderTest, RefusesFilesThatAreNotItsNetworks) {
  const std::string palm = nexo::testing::publicNetworkPath("palm_detection_full");
  const std::string landmarks = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (palm.empty() || landmarks.empty()) return;
  std::string error;
  HandFinder::Options swapped{landmarks, palm};
  EXPECT_FALSE(finder_.load(swapped, &error));
  EXPECT_FALSE(error.empty());
  HandFinder::Options missing{palm, landmarks + ".absent"};
  EXPECT_FALSE(finder_.load(missing, &error));
  EXPECT_FALSE(finder_.loaded());
}

// A followed hand is read again from a region made from its landmarks; that region must hold the
// hand as the palm detector's region did, open or closed, or the landmark network reads it at
// another size from frame to frame (and loses it when it turns). On each photograph of an open
// hand and a fist, the region from the landmarks read in the palm's region is the palm region's
// size within a tenth and lies within a tenth of its side of it.
TEST_F(HandFinderTest, TheRegionFromAHandsLandmarksIsItsPalmsRegion) {
  if (!Load()) return;
  for (const char* name :
       {"right_hand_palm.png", "right_hand_back.png", "left_hand_palm.png", "left_hand_back.png",
        "right_fist_palm.png", "right_fist_back.png", "left_fist_palm.png", "left_fist_back.png"}) {
    SCOPED_TRACE(name);
    const test::Photograph photo = test::ReadPhotograph(name);
    ASSERT_GT(photo.width, 0);
    const std::vector<FoundHand> hands = Find(photo);
    ASSERT_EQ(hands.size(), 1u);
    ASSERT_TRUE(hands[0].from_palm);
    const Region& palm = hands[0].region;
    const Region next = HandFinder::regionFromLandmarks(hands[0].keypoints);
    std::printf("%s: landmark region %.2f of the palm's side, %.2f of it away\n", name,
                next.side / palm.side,
                std::hypot(next.cx - palm.cx, next.cy - palm.cy) / palm.side);
    EXPECT_NEAR(next.side / palm.side, 1.0f, 0.1f);
    EXPECT_LT(std::hypot(next.cx - palm.cx, next.cy - palm.cy), 0.1f * palm.side);
  }
}

// With the body networks, the hands of a body found are read from the regions its wrist, index
// and pinky points give. The footballer's outstretched right hand, some 25 pixels across in a
// 548 x 342 picture, is too small for the palm detector letterboxed: it is found on the first
// search with the body networks, within a quarter of the body's forearm of where it was placed by
// hand, and not without them.
TEST_F(HandFinderTest, ReadsTheHandsOfABodyFromItsWristAndFingerPoints) {
  const test::Photograph photo = test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  constexpr float kHandX = 92, kHandY = 96;      // the middle of his right hand
  constexpr float kElbowX = 132, kElbowY = 114;  // his right elbow
  const float forearm = std::hypot(kHandX - kElbowX, kHandY - kElbowY);
  for (const bool bodies : {false, true}) {
    SCOPED_TRACE(bodies ? "with the body networks" : "without");
    if (!Load("palm_detection_full", "hand_landmark_full", 1, bodies)) return;
    const std::vector<FoundHand> hands = Find(photo);
    const bool found = std::any_of(hands.begin(), hands.end(), [&](const FoundHand& hand) {
      return std::hypot(hand.keypoints[9].x - kHandX, hand.keypoints[9].y - kHandY) < forearm / 4;
    });
    EXPECT_EQ(found, bodies);
    EXPECT_EQ(!finder_.people().empty(), bodies);
  }
}

// People that the caller found itself stand in for the body networks in one search: a finder
// without them reads the footballer's outstretched hand about the people given (found here by a
// body finder of its own on the same picture), and, given none the next time, does not.
TEST_F(HandFinderTest, ReadsTheHandsAboutThePeopleItIsGivenForOneSearch) {
  const test::Photograph photo = test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  constexpr float kHandX = 92, kHandY = 96;
  constexpr float kElbowX = 132, kElbowY = 114;
  const float forearm = std::hypot(kHandX - kElbowX, kHandY - kElbowY);
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  const std::string landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
  if (detector.empty() || landmarks.empty()) return;
  PoseFinder bodies;
  std::string error;
  ASSERT_TRUE(bodies.load(detector, landmarks, 1, &error)) << error;
  const FrameView frame = FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width,
                                            photo.height, photo.width * 3);
  const std::vector<BodyLandmarks> people =
      bodies.find(frame, {0, 0, photo.width, photo.height}, PoseFinder::kMaxPersons);
  ASSERT_FALSE(people.empty());
  if (!Load("palm_detection_full", "hand_landmark_full", 1, false)) return;
  const auto found = [&](const std::vector<FoundHand>& hands) {
    return std::any_of(hands.begin(), hands.end(), [&](const FoundHand& hand) {
      return std::hypot(hand.keypoints[9].x - kHandX, hand.keypoints[9].y - kHandY) < forearm / 4;
    });
  };
  finder_.usePeople(people);
  EXPECT_TRUE(found(Find(photo)));
  EXPECT_EQ(finder_.people().size(), people.size());
  EXPECT_FALSE(found(Find(photo)));
  EXPECT_TRUE(finder_.people().empty());
}

// The steps that run beside the frames load these networks on one thread and the others on the
// pool's threads: what they find must not depend on it.
TEST_F(HandFinderTest, FindsTheSameHandsAndPeopleOnOneThreadAsOnFour) {
  const test::Photograph photo = test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  constexpr int kPoolThreads = 4;
  if (!Load("palm_detection_full", "hand_landmark_full", kPoolThreads, true)) return;
  const std::vector<FoundHand> pooled = Find(photo);
  const std::vector<BodyLandmarks> pooled_people = finder_.people();
  ASSERT_TRUE(Load("palm_detection_full", "hand_landmark_full", 1, true));
  const std::vector<FoundHand> alone = Find(photo);
  ASSERT_FALSE(pooled.empty());
  ASSERT_EQ(alone.size(), pooled.size());
  for (size_t h = 0; h < alone.size(); ++h) {
    EXPECT_EQ(alone[h].presence, pooled[h].presence);
    for (int k = 0; k < kHandKeypoints; ++k) {
      EXPECT_EQ(alone[h].keypoints[k].x, pooled[h].keypoints[k].x)
          << "hand " << h << " point " << k;
      EXPECT_EQ(alone[h].keypoints[k].y, pooled[h].keypoints[k].y)
          << "hand " << h << " point " << k;
    }
  }
  ASSERT_EQ(finder_.people().size(), pooled_people.size());
  for (size_t p = 0; p < pooled_people.size(); ++p) {
    for (size_t k = 0; k < pooled_people[p].size(); ++k) {
      EXPECT_EQ(finder_.people()[p][k].x, pooled_people[p][k].x)
          << "person " << p << " point " << k;
      EXPECT_EQ(finder_.people()[p][k].y, pooled_people[p][k].y)
          << "person " << p << " point " << k;
    }
  }
}

}  // namespace
}  // namespace nexo::networks
