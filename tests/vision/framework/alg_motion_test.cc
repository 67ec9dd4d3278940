#include "vision/framework/alg_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace bellis::algorithm {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// A grey picture with a textured patch (its levels a function of the patch's own coordinates)
// whose top left corner lies at (x, y); the rest of the picture is flat.
std::vector<uint8_t> Picture(int x, int y) {
  std::vector<uint8_t> grey(static_cast<size_t>(kWidth) * kHeight, 90);
  for (int v = 0; v < 40; ++v) {
    for (int u = 0; u < 50; ++u) {
      const int px = x + u, py = y + v;
      if (px < 0 || py < 0 || px >= kWidth || py >= kHeight) continue;
      grey[static_cast<size_t>(py) * kWidth + px] =
          static_cast<uint8_t>((u * 37 + v * 91 + (u * v) % 23 * 7) % 200 + 20);
    }
  }
  return grey;
}

GreyView View(const std::vector<uint8_t>& grey) {
  return {grey.data(), kWidth, 1, -1, 0, 0, SSize{kWidth, kHeight, 0}};
}

TEST(EstimateShift, FindsHowThePatchInTheBoxMoved) {
  const struct {
    const char* name;
    int dx, dy;
    Rect box;  // on the first picture, whose patch lies at (50, 40)
    int reach;
    int want_x, want_y;
  } cases[] = {
      {"still", 0, 0, {45, 35, 60, 50}, 24, 0, 0},
      {"right", 10, 0, {45, 35, 60, 50}, 24, 10, 0},
      {"left and up", -7, -4, {45, 35, 60, 50}, 24, -7, -4},
      {"a box on the patch alone", 13, 9, {55, 45, 40, 30}, 24, 13, 9},
      {"far", 30, -20, {45, 35, 60, 50}, 48, 30, -20},
      {"a flat box stays", 10, 0, {0, 0, 30, 30}, 24, 0, 0},
      {"too small a box", 10, 0, {50, 40, 4, 4}, 24, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = Picture(50, 40);
    const std::vector<uint8_t> after = Picture(50 + c.dx, 40 + c.dy);
    const Vec2 shift = EstimateShift(View(before), View(after), c.box, c.reach);
    EXPECT_EQ(shift.x, c.want_x);
    EXPECT_EQ(shift.y, c.want_y);
  }
}

// A picture of the size the networks read of a 720p frame, with a darker person-sized patch of
// smooth detail (waves of its own coordinates, some pixels long) over a flat background, its top
// left corner at (x, y).
constexpr int kWideWidth = 640;
constexpr int kWideHeight = 360;
constexpr int kPatchWidth = 120;
constexpr int kPatchHeight = 160;

std::vector<uint8_t> WidePicture(int x, int y) {
  std::vector<uint8_t> grey(static_cast<size_t>(kWideWidth) * kWideHeight, 170);
  for (int v = 0; v < kPatchHeight; ++v) {
    for (int u = 0; u < kPatchWidth; ++u) {
      const int px = x + u, py = y + v;
      if (px < 0 || py < 0 || px >= kWideWidth || py >= kWideHeight) continue;
      const double level = 70 + 15 * std::sin(0.23 * u + 0.07 * v) +
                           10 * std::sin(0.19 * v - 0.05 * u) + 8 * std::sin(0.011 * u * v);
      grey[static_cast<size_t>(py) * kWideWidth + px] = static_cast<uint8_t>(std::lround(level));
    }
  }
  return grey;
}

// The search reaches as far as it is asked to, the reach of the detectors beside the frames (an
// eighth of the shorter side, 45 pixels here) included, and a box that moved farther has no shift
// rather than one cut short at the reach.
TEST(EstimateShift, ReachesTheWholeReachAndRefusesWhatMovedFarther) {
  constexpr int kReach = kWideHeight / 8;
  constexpr int kX = 260, kY = 100;
  const Rect box{kX - 10, kY - 10, kPatchWidth + 20, kPatchHeight + 20};
  const struct {
    int dx, dy;
    int want_x, want_y;
  } cases[] = {
      {40, 0, 40, 0},     {-40, 25, -40, 25}, {0, -33, 0, -33}, {45, 45, 45, 45}, {-45, 9, -45, 9},
      {23, -17, 23, -17}, {52, 0, 0, 0},      {0, -56, 0, 0},   {-50, 30, 0, 0},  {60, 60, 0, 0},
  };
  const std::vector<uint8_t> before = WidePicture(kX, kY);
  const GreyView from{before.data(), kWideWidth, 1, -1, 0, 0, SSize{kWideWidth, kWideHeight, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "moved by " << c.dx << ", " << c.dy);
    const std::vector<uint8_t> after = WidePicture(kX + c.dx, kY + c.dy);
    const GreyView to{after.data(), kWideWidth, 1, -1, 0, 0, SSize{kWideWidth, kWideHeight, 0}};
    const Vec2 shift = EstimateShift(from, to, box, kReach);
    EXPECT_EQ(shift.x, c.want_x);
    EXPECT_EQ(shift.y, c.want_y);
  }
}

TEST(EstimateShift, ReadsTheLumaOfRgbAndOfYuvInputs) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3, 0);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i % 251);
  auto input = MakeRef<AlgInputData>(nullptr, rgb.data(), SSize{kWidth, kHeight, 0},
                                     static_cast<uint8_t>(PixelFormat::kRgb8), 0, 0, 0.0f, 0,
                                     kFlipAxisNone, 0);
  const GreyView view = GreyOf(*input);
  ASSERT_FALSE(view.IsEmpty());
  // BT.601 in video range: white 235, black 16.
  const uint8_t* p = &rgb[(kWidth + 2) * 3];
  EXPECT_EQ(view.At(2, 1), ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
  const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  EXPECT_EQ((GreyView{white, 3, 3, 0, 1, 2, SSize{1, 1, 0}}.At(0, 0)), 235);
  EXPECT_EQ((GreyView{black, 3, 3, 0, 1, 2, SSize{1, 1, 0}}.At(0, 0)), 16);
  std::vector<uint8_t> nv12(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 7);
  nv12[kWidth * 3 + 5] = 200;
  auto yuv = MakeRef<AlgInputData>(nullptr, nv12.data(), SSize{kWidth, kHeight, 0},
                                   static_cast<uint8_t>(PixelFormat::kNv12), 0, 0, 0.0f, 0,
                                   kFlipAxisNone, 0);
  const GreyView luma = GreyOf(*yuv);
  ASSERT_FALSE(luma.IsEmpty());
  EXPECT_EQ(luma.At(5, 3), 200);
  // A pixel format without grey levels (packed three-byte BGR is not one of the engine's).
  auto other = MakeRef<AlgInputData>(nullptr, rgb.data(), SSize{kWidth, kHeight, 0}, 99, 0, 0, 0.0f,
                                     0, kFlipAxisNone, 0);
  EXPECT_TRUE(GreyOf(*other).IsEmpty());
}

}  // namespace
}  // namespace bellis::algorithm
