/*
 * Checks the geometry that narrows pose detection to a person: choosing a crop from a box or from
 * keypoints, copying its pixels, mapping decoded points back, and picking the largest person.
 * Rectangles are left, top, width, height, and keypoints are flat (x, y, score) triples in which
 * score 0 marks a missing part. The crop is carried by reference between calls, so uopdateMaxArea
 * and mappingPoints both can replace it.
 */
#include "inference/pose/person_crop.h"

#include <gtest/gtest.h>

#include <vector>

namespace pose {
namespace {

TEST(CropRect, FollowsThePortraitAndLandscapeRules) {
  const struct {
    bool portrait;
    myRect box;
    int frame_width, frame_height, parts;
    // Fewer parts give a taller portrait crop: the 100-pixel box grows to 600 high with 6 parts,
    // 300 with 10 and 160 with 15. Growth stops at the frame: in the last row 800 + 160 gives a
    // right edge of 960, while the height is cut to 720.
    myRect expected;
  } cases[] = {
      {true, {300, 400, 100, 100}, 720, 1280, 6, {250, 200, 200, 600}},
      {true, {300, 400, 100, 100}, 720, 1280, 15, {250, 370, 200, 160}},
      {true, {300, 400, 100, 100}, 720, 1280, 10, {250, 300, 200, 300}},
      {true, {0, 0, 600, 600}, 720, 1280, 5, {0, 0, 720, 1280}},  // over 30 % of the frame
      {false, {500, 300, 200, 100}, 1280, 720, 10, {460, 200, 280, 300}},
      {false, {500, 300, 100, 200}, 1280, 720, 10, {300, 100, 500, 600}},
      {false, {0, 0, 800, 400}, 1280, 720, 7, {0, 0, 1280, 720}},
      {false, {0, 0, 800, 400}, 1280, 720, 8, {0, 0, 960, 720}},  // 8 parts is no longer few
  };
  for (const auto& c : cases) {
    const myRect got = c.portrait ? getCropRect_V(c.box, c.frame_width, c.frame_height, c.parts)
                                  : getCropRect_H(c.box, c.frame_width, c.frame_height, c.parts);
    EXPECT_EQ(got, c.expected) << got.left << "," << got.top << "," << got.width << ","
                               << got.height;
  }
}

TEST(CropRect, EmptyFramesFallBackToTheCentreHalfEveryTenth) {
  myRect crop{1, 2, 3, 4};
  int empty = 0;
  const int limit = 10;
  for (int frame = 1; frame <= 11; ++frame) {
    uopdateMaxArea({}, 720, 1280, 18, crop, empty, limit);
    // The half is centred: 720 / 4 = 180 and 1280 / 4 = 320. Frame 11 is back to the whole frame,
    // so the fallback lasts one frame.
    const myRect expected = frame == 10 ? myRect{180, 320, 360, 640} : kWholeFrame;
    EXPECT_EQ(crop, expected) << frame;
  }
}

TEST(CropRect, AColumnOfPartsReachesTheFrameEdge) {
  std::vector<float> keypoints;
  for (int i = 0; i < 6; ++i)
    keypoints.insert(keypoints.end(), {300.0f + (i % 4), 400.0f + 20 * i, 1});
  // Counted as a point, this would stretch the 3 x 100 box to the origin.
  keypoints.insert(keypoints.end(), {0, 0, 0});  // missing parts do not count
  myRect crop;
  int empty = 3;
  uopdateMaxArea(keypoints, 720, 1280, 18, crop, empty, 10);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(crop.left + crop.width, 720);
}

TEST(MappingPoints, MapsVisiblePartsIntoTheFrame) {
  myRect crop{100, 50, 200, 400};
  std::vector<float> keypoints(18 * 3, 0.0f);
  keypoints[0] = 0.5f, keypoints[1] = 0.25f, keypoints[2] = 0.8f;
  keypoints[3] = 1.2f, keypoints[4] = 1.0f, keypoints[5] = 0.5f;  // beyond the crop: clamped
  keypoints[6] = 0.5f, keypoints[7] = 0.5f;                       // score 0: untouched
  // Fractions of the crop become frame pixels: 100 + 0.5 * 200 = 200, while 100 + 1.2 * 200 = 340
  // is held to 319, the last column.
  mappingPoints(keypoints, 320, 420, 18, crop);
  EXPECT_FLOAT_EQ(keypoints[0], 200);
  EXPECT_FLOAT_EQ(keypoints[1], 150);
  EXPECT_FLOAT_EQ(keypoints[3], 319);
  EXPECT_FLOAT_EQ(keypoints[4], 419);
  EXPECT_FLOAT_EQ(keypoints[6], 0.5f);
  std::vector<float> none;
  mappingPoints(none, 320, 420, 18, crop);
  EXPECT_EQ(crop, kWholeFrame);
}

TEST(MaxAreaIdx, TakesTheFirstLargestPerson) {
  std::vector<float> keypoints(3 * 18 * 3, 0.0f);
  auto put = [&](int person, int part, float x, float y) {
    float* t = &keypoints[(person * 18 + part) * 3];
    t[0] = x, t[1] = y, t[2] = 1;
  };
  put(0, 0, 10, 10), put(0, 1, 20, 20);
  put(1, 0, 10, 10), put(1, 1, 40, 40);
  // Both boxes are 30 x 30, against 10 x 10 for person 0.
  put(2, 0, 50, 50), put(2, 1, 80, 80);  // as large as person 1, but later
  EXPECT_EQ(getMaxAreaIdx(keypoints, 18), 1);
  keypoints.resize(18 * 3);
  EXPECT_EQ(getMaxAreaIdx(keypoints, 18), 0);
}

TEST(CropImage, CopiesTheRectangle) {
  std::vector<uint8_t> source(4 * 3 * 3);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i);
  std::vector<uint8_t> out(2 * 2 * 3, 0xEE);
  // Right and bottom are exclusive, so 1 to 3 is two pixels each way.
  cropImage(source.data(), out.data(), 4, 1, 1, 3, 3);
  EXPECT_EQ(out[0], source[(1 * 4 + 1) * 3]);
  EXPECT_EQ(out[11], source[(2 * 4 + 2) * 3 + 2]);
  std::vector<uint8_t> untouched(3, 0xEE);
  // Left equals right: an empty rectangle writes nothing.
  cropImage(source.data(), untouched.data(), 4, 2, 1, 2, 3);
  EXPECT_EQ(untouched[0], 0xEE);
}

}  // namespace
}  // namespace pose
