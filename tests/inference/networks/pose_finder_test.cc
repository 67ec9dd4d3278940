#include "inference/networks/pose_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/photographs.h"
#include "support/public_networks.h"

namespace nexo::networks {
namespace {

// Landmark k at (k, 100 + 2k), fully visible.
BodyLandmarks Numbered() {
  BodyLandmarks landmarks;
  for (int k = 0; k < kPoseLandmarkCount; ++k) {
    landmarks[k] = {static_cast<float>(k), 100.0f + 2.0f * k, 0.9f};
  }
  return landmarks;
}

TEST(PoseFinderParts, EachPartComesFromItsLandmarksAndTheNeckFromTheShoulders) {
  // From the landmark network's point list: the runtime's part, the landmark(s) it lies on.
  const struct {
    const char* part;
    int index;
    float x;
  } cases[] = {
      {"nose", 0, 0},         {"neck", 1, 11.5f},      {"right shoulder", 2, 12},
      {"right elbow", 3, 14}, {"right wrist", 4, 16},  {"left shoulder", 5, 11},
      {"left elbow", 6, 13},  {"left wrist", 7, 15},   {"right hip", 8, 24},
      {"right knee", 9, 26},  {"right ankle", 10, 28}, {"left hip", 11, 23},
      {"left knee", 12, 25},  {"left ankle", 13, 27},  {"right eye", 14, 5},
      {"left eye", 15, 2},    {"right ear", 16, 8},    {"left ear", 17, 7},
  };
  const auto parts = bodyParts(Numbered());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_FLOAT_EQ(parts[3 * c.index], c.x);
    EXPECT_FLOAT_EQ(parts[3 * c.index + 1], 100.0f + 2.0f * c.x);
    EXPECT_FLOAT_EQ(parts[3 * c.index + 2], 0.9f);
  }
}

TEST(PoseFinderParts, APartOutOfViewIsMissingAndTheNeckTakesTheLessVisibleShoulder) {
  BodyLandmarks landmarks = Numbered();
  landmarks[27].visibility = 0.2f;  // left ankle
  landmarks[12].visibility = 0.6f;  // right shoulder
  const auto parts = bodyParts(landmarks);
  EXPECT_EQ(parts[3 * 13], 0.0f);
  EXPECT_EQ(parts[3 * 13 + 1], 0.0f);
  EXPECT_EQ(parts[3 * 13 + 2], 0.0f);
  EXPECT_FLOAT_EQ(parts[3 * 1 + 2], 0.6f);
  EXPECT_FLOAT_EQ(parts[3 * 5 + 2], 0.9f);

  landmarks[11].visibility = 0.4f;  // left shoulder: no neck without both shoulders
  EXPECT_EQ(bodyParts(landmarks)[3 * 1 + 2], 0.0f);

  landmarks[0].x = std::nanf("");  // a damaged network's nose
  EXPECT_EQ(bodyParts(landmarks)[2], 0.0f);
}

TEST(PoseFinderRegion, CentresOnTheHipsAndTurnsTheBodyUpright) {
  // Hips at (200, 300); the circle's point 80 pixels away in four directions.
  const struct {
    const char* body;
    float dx, dy;
  } cases[] = {{"standing", 0, -80},
               {"lying, head right", 80, 0},
               {"upside down", 0, 80},
               {"leaning left", -56.5685f, -56.5685f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Region region = bodyRegion({200, 300}, {200 + c.dx, 300 + c.dy});
    EXPECT_FLOAT_EQ(region.cx, 200);
    EXPECT_FLOAT_EQ(region.cy, 300);
    EXPECT_NEAR(region.side, 2 * 80 * 1.25f, 1e-3f);
    // The middle of the input's top edge lies 1.25 x the radius from the hips, towards the
    // circle's point: the body stands upright in the input.
    float x = 0, y = 0;
    region.toFrame(128, 0, 256, 256, &x, &y);
    EXPECT_NEAR(x, 200 + 1.25f * c.dx, 1e-2f);
    EXPECT_NEAR(y, 300 + 1.25f * c.dy, 1e-2f);
  }
}

// The close search: per level, squares of one side that cover the search rectangle, stay inside
// it and overlap their neighbours by at least a quarter of their side; levels from half the
// longer side, halved while above the detector's 224, then 224 itself.
TEST(PoseFinderCloseSearch, CoversTheSearchAtEachLevelDownToTheDetectorsOwnScale) {
  const struct {
    PoseFinder::Search search;
    std::vector<float> sides;
    size_t squares;
  } cases[] = {
      {{0, 0, 224, 224}, {}, 0},
      {{0, 0, 224, 500}, {250, 224}, 3 + 3},
      {{0, 0, 300, 200}, {224}, 2},
      {{0, 0, 768, 576}, {384, 224}, 3 * 2 + 5 * 4},
      {{0, 0, 1280, 720}, {640, 320, 224}, 3 * 2 + 5 * 3 + 8 * 4},
      {{100, 50, 548, 342}, {274, 224}, 3 * 2 + 3 * 2},
  };
  for (const auto& c : cases) {
    const PoseFinder::Search& search = c.search;
    SCOPED_TRACE(::testing::Message() << search.width << "x" << search.height);
    const std::vector<Region> squares = PoseFinder::closeSearch(search);
    ASSERT_EQ(squares.size(), c.squares);
    std::vector<float> sides;
    for (const Region& square : squares) {
      if (sides.empty() || sides.back() != square.side) sides.push_back(square.side);
      EXPECT_EQ(square.angle, 0.0f);
      // Inside the search (pixel i spans i - 0.5 to i + 0.5), unless the search is narrower.
      const float half = square.side / 2;
      if (square.side <= search.width) {
        EXPECT_GE(square.cx - half, search.left - 0.5f - 1e-3f);
        EXPECT_LE(square.cx + half, search.left + search.width - 0.5f + 1e-3f);
      }
      if (square.side <= search.height) {
        EXPECT_GE(square.cy - half, search.top - 0.5f - 1e-3f);
        EXPECT_LE(square.cy + half, search.top + search.height - 0.5f + 1e-3f);
      }
      // The next square to the right and the next below at most three quarters of a side away.
      const float step = 0.75f * square.side + 1e-3f;
      float right = INFINITY, below = INFINITY;  // the last column and row have none
      for (const Region& other : squares) {
        if (other.side != square.side) continue;
        if (other.cy == square.cy && other.cx > square.cx) {
          right = std::min(right, other.cx - square.cx);
        }
        if (other.cx == square.cx && other.cy > square.cy) {
          below = std::min(below, other.cy - square.cy);
        }
      }
      EXPECT_TRUE(std::isinf(right) || right <= step) << right;
      EXPECT_TRUE(std::isinf(below) || below <= step) << below;
    }
    EXPECT_EQ(sides, c.sides);
    // Every pixel of the search lies in a square of every level.
    for (const float side : sides) {
      for (int y = search.top; y < search.top + search.height; y += 7) {
        for (int x = search.left; x < search.left + search.width; x += 7) {
          EXPECT_TRUE(std::any_of(squares.begin(), squares.end(),
                                  [&](const Region& s) {
                                    return s.side == side && std::abs(x - s.cx) <= side / 2 &&
                                           std::abs(y - s.cy) <= side / 2;
                                  }))
              << "(" << x << ", " << y << ") at " << side;
        }
      }
    }
  }
}

// The astronaut's head and shoulders, his body's region some twice the frame's side, and then a
// part of the coffee in the same frame, each for 8 frames, as a stream whose person has left: on
// every frame of him he is held; on the coffee the landmark network, following his region, goes on
// reading a body (its legs below the frame, or drawn over the saucer with each point unsure), where
// the detector finds no one. He is let go within the coffee's frames, and no one is taken on it.
TEST(PoseFinderFollowing, ABodyReadMostlyOutsideThePictureIsHeldOnlyWhileTheDetectorFindsHim) {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  const std::string landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
  if (detector.empty() || landmarks.empty()) return;
  PoseFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(detector, landmarks, 1, &error)) << error;
  const test::Photograph astronaut = test::ReadPhotograph("astronaut.png");
  const test::Photograph coffee = test::ReadPhotograph("coffee.png");
  ASSERT_EQ(astronaut.width, 512);
  ASSERT_EQ(coffee.width, 600);
  ASSERT_EQ(coffee.height, 400);
  constexpr int kFrames = 8;
  // The astronaut's top to below his shoulders or cut at his chest; the coffee's part from
  // (left, top).
  const struct {
    int height, left, top;
  } cases[] = {{400, 0, 0}, {400, 88, 0}, {260, 0, 140}, {260, 88, 140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "512 x " << c.height << ", the coffee from (" << c.left
                                      << ", " << c.top << ")");
    const test::Photograph him = test::Cut(astronaut, 0, 0, 512, c.height);
    const test::Photograph cup = test::Cut(coffee, c.left, c.top, 512, c.height);
    PoseFinder::Following following;
    const auto people = [&](const test::Photograph& photo) {
      return finder
          .find(FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width, photo.height,
                                  photo.width * 3),
                {0, 0, photo.width, photo.height}, PoseFinder::kMaxPersons, &following)
          .size();
    };
    for (int f = 0; f < kFrames; ++f) EXPECT_EQ(people(him), 1u) << "frame " << f;
    std::string held;
    for (int f = 0; f < kFrames; ++f) held += std::to_string(people(cup));
    std::printf("people on the coffee's frames (512 x %d from (%d, %d)): %s\n", c.height, c.left,
                c.top, held.c_str());
    const size_t let_go = held.find('0');
    EXPECT_NE(let_go, std::string::npos) << held;
    if (let_go != std::string::npos) {
      EXPECT_EQ(held.find_first_not_of('0', let_go), std::string::npos) << held;
    }
  }
}

// The row of five soldiers standing side by side (320 x 240), as a still clip with a camera's
// noise: the letterbox look finds the first two (0.83 and 0.76), but in the second soldier's own
// region, looked at again to confirm him, the first stands beside him and the detector scores
// him 0.27 at most, the first 0.36. Looked at again with the first, already held, blacked out,
// it finds him (0.76). Within a round of the close search's squares both are taken (the second
// on the second frame, when the letterbox looks again), each once, and held on every frame after.
TEST(PoseFinderGroups, ThePersonBesideOneHeldIsConfirmedInHisOwnRegion) {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  const std::string landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
  if (detector.empty() || landmarks.empty()) return;
  PoseFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(detector, landmarks, 1, &error)) << error;
  const test::Photograph soldiers = test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(soldiers.width, 320);
  ASSERT_EQ(soldiers.height, 240);
  // The middles of the first two soldiers' hips, across, by eye; a person's hips lie within half
  // the gap between them of his (the second's, as the landmark network follows him, wander by
  // up to 16 pixels).
  constexpr float kFirst = 70, kSecond = 124, kNear = (kSecond - kFirst) / 2;
  const PoseFinder::Search search{0, 0, soldiers.width, soldiers.height};
  const size_t frames = PoseFinder::closeSearch(search).size() + 2;
  for (const int levels : {0, 1, 2, 3}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      if (levels == 0 && seed > 1) continue;
      SCOPED_TRACE(::testing::Message() << "noise of " << levels << " levels, seed " << seed);
      PoseFinder::Following following;
      std::string counts;
      int both_from = -1;
      for (size_t f = 0; f < frames; ++f) {
        const test::Photograph frame =
            test::Noisy(soldiers, levels, seed * 1000 + static_cast<uint32_t>(f));
        const std::vector<BodyLandmarks> people =
            finder.find(FrameView::packed(PixelOrder::kRgb, frame.rgb.data(), frame.width,
                                          frame.height, frame.width * 3),
                        search, PoseFinder::kMaxPersons, &following);
        int first = 0, second = 0;
        for (const BodyLandmarks& person : people) {
          const float x = person[kHipsLandmark].x;
          first += std::abs(x - kFirst) < kNear;
          second += std::abs(x - kSecond) < kNear;
        }
        EXPECT_LE(first, 1) << "frame " << f;
        EXPECT_LE(second, 1) << "frame " << f;
        counts += std::to_string(first) + std::to_string(second) + " ";
        if (first == 1 && second == 1) {
          if (both_from < 0) both_from = static_cast<int>(f);
        } else if (both_from >= 0) {
          ADD_FAILURE() << "frame " << f << ": one of the two let go";
        }
      }
      std::printf("first and second soldier, frame by frame (noise %d, seed %u): %s\n", levels,
                  seed, counts.c_str());
      EXPECT_GE(both_from, 0) << counts;
    }
  }
}

// The same row of soldiers: once the first two are held, no look scores the others 0.5 (the fifth,
// on the right, 0.34 in the letterbox and 0.27 to 0.32 in the squares), but the letterbox taken
// again with the two held blacked out scores him 0.53. Over draws of a camera's noise he is taken
// within four rounds of the close search on three draws of four at least (35 of 36 draws of
// levels 1 to 3 took him so, the others found him never), and each of the three is read once at
// his place on every frame.
TEST(PoseFinderGroups, APersonBesideThoseHeldIsFoundWithThemBlackedOut) {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  const std::string landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
  if (detector.empty() || landmarks.empty()) return;
  PoseFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(detector, landmarks, 1, &error)) << error;
  const test::Photograph soldiers = test::ReadPhotograph("soldiers.png");
  // The middles of the first, second and fifth soldiers' hips, across, by eye, and how far a
  // reading of each may wander (half the gap to his neighbour's).
  constexpr std::array<float, 3> kPlaces = {70, 124, 218};
  constexpr std::array<float, 3> kNear = {27, 27, 20};
  const PoseFinder::Search search{0, 0, soldiers.width, soldiers.height};
  const size_t frames = 4 * (PoseFinder::closeSearch(search).size() + 1);
  int draws = 0, taken = 0;
  for (const int levels : {0, 1, 2, 3}) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      if (levels == 0 && seed > 1) continue;
      SCOPED_TRACE(::testing::Message() << "noise of " << levels << " levels, seed " << seed);
      PoseFinder::Following following;
      std::string counts;
      bool fifth = false;
      for (size_t f = 0; f < frames; ++f) {
        const test::Photograph frame =
            test::Noisy(soldiers, levels, seed * 1000 + static_cast<uint32_t>(f));
        const std::vector<BodyLandmarks> people =
            finder.find(FrameView::packed(PixelOrder::kRgb, frame.rgb.data(), frame.width,
                                          frame.height, frame.width * 3),
                        search, PoseFinder::kMaxPersons, &following);
        for (size_t s = 0; s < kPlaces.size(); ++s) {
          const auto at = std::count_if(people.begin(), people.end(), [&](const auto& person) {
            return std::abs(person[kHipsLandmark].x - kPlaces[s]) < kNear[s];
          });
          EXPECT_LE(at, 1) << "soldier at " << kPlaces[s] << ", frame " << f;
          counts += std::to_string(at);
          fifth = fifth || (s == 2 && at == 1);
        }
        counts += " ";
      }
      std::printf("first, second and fifth soldier, frame by frame (noise %d, seed %u): %s\n",
                  levels, seed, counts.c_str());
      ++draws;
      taken += fifth;
    }
  }
  EXPECT_GE(4 * taken, 3 * draws) << "the fifth soldier taken on " << taken << " of " << draws;
}

}  // namespace
}  // namespace nexo::networks
