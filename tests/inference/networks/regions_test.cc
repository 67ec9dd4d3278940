#include "inference/networks/regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace nexo::networks {
namespace {

// A frame whose red is its column and green its row (both below 256), blue 100: bilinear samples
// of it are exact, so a cut pixel names the frame point it was taken from.
struct GradientFrame {
  int width = 200, height = 120;
  std::vector<uint8_t> rgb, bgra;
  GradientFrame()
      : rgb(static_cast<size_t>(width) * height * 3),
        bgra(static_cast<size_t>(width) * height * 4) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = 100;
        uint8_t* q = &bgra[(static_cast<size_t>(y) * width + x) * 4];
        q[0] = 100;
        q[1] = static_cast<uint8_t>(y);
        q[2] = static_cast<uint8_t>(x);
        q[3] = 255;
      }
    }
  }
};

TEST(Regions, PointsMapToTheFrameAndBack) {
  const Region region{320.0f, 180.0f, 150.0f, 0.4f};
  for (const auto& [x, y] :
       {std::pair{0.0f, 0.0f}, {96.0f, 96.0f}, {192.0f, 10.0f}, {37.5f, 150.0f}}) {
    float fx, fy, bx, by;
    region.toFrame(x, y, 192, 192, &fx, &fy);
    region.toInput(fx, fy, 192, 192, &bx, &by);
    EXPECT_NEAR(bx, x, 1e-3);
    EXPECT_NEAR(by, y, 1e-3);
  }
  // The input's centre is the region's; its x axis runs along the angle, its y axis a quarter
  // turn further, so a region turned by a face's roll holds the face upright.
  float fx, fy;
  region.toFrame(96.0f, 96.0f, 192, 192, &fx, &fy);
  EXPECT_NEAR(fx, 320.0f, 1e-4);
  EXPECT_NEAR(fy, 180.0f, 1e-4);
  const Region quarter{0.0f, 0.0f, 100.0f, std::numbers::pi_v<float> / 2};
  quarter.toFrame(100.0f, 50.0f, 100, 100, &fx, &fy);  // the input's right edge
  EXPECT_NEAR(fx, 0.0f, 1e-4);
  EXPECT_NEAR(fy, 50.0f, 1e-4);
}

TEST(Regions, ATurnedCutSamplesTheFramePointsItMapsBackTo) {
  const GradientFrame g;
  const FrameView views[] = {
      FrameView::packed(PixelOrder::kRgb, g.rgb.data(), g.width, g.height, g.width * 3),
      FrameView::packed(PixelOrder::kBgra, g.bgra.data(), g.width, g.height, g.width * 4)};
  // Small enough to sample one point per input pixel, reaching past the frame's right edge.
  const Region region{150.0f, 60.0f, 90.0f, 0.3f};
  for (const FrameView& view : views) {
    std::vector<float> input(64 * 64 * 3, -1.0f);
    ASSERT_TRUE(cutRegion(view, region, input, 64, 64));
    int inside = 0, outside = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const float* p = &input[(static_cast<size_t>(y) * 64 + x) * 3];
        float fx, fy;
        region.toFrame(x + 0.5f, y + 0.5f, 64, 64, &fx, &fy);
        if (fx < 0.0f || fy < 0.0f || fx > g.width - 1.0f || fy > g.height - 1.0f) {
          if (fx > g.width + 0.5f || fy > g.height + 0.5f || fy < -1.5f) {
            EXPECT_EQ(p[0] + p[1] + p[2], 0.0f) << x << "," << y;
            ++outside;
          }
          continue;
        }
        ASSERT_NEAR(p[0], fx, 1e-2) << x << "," << y;
        ASSERT_NEAR(p[1], fy, 1e-2) << x << "," << y;
        ASSERT_NEAR(p[2], 100.0f, 1e-3);
        ++inside;
      }
    }
    EXPECT_GT(inside, 2000);
    EXPECT_GT(outside, 20);
  }
}

TEST(Regions, LetterboxCentresTheFrameBetweenBlackBorders) {
  const GradientFrame g;  // 200 x 120 into 100 x 100: scale 0.5, rows 20 to 80 hold the frame
  const FrameView view =
      FrameView::packed(PixelOrder::kRgb, g.rgb.data(), g.width, g.height, g.width * 3);
  const Region box = letterboxRegion(view);
  std::vector<float> input(100 * 100 * 3);
  ASSERT_TRUE(cutRegion(view, box, input, 100, 100));
  const auto at = [&](int x, int y) { return &input[(static_cast<size_t>(y) * 100 + x) * 3]; };
  EXPECT_EQ(at(50, 10)[0] + at(50, 10)[2], 0.0f);
  EXPECT_EQ(at(50, 90)[0] + at(50, 90)[2], 0.0f);
  EXPECT_NEAR(at(50, 50)[2], 100.0f, 1e-3);
  // Two frame pixels per input pixel: input pixel (x, y) centres on frame point (2x + 0.5, 2y
  // - 39.5).
  EXPECT_NEAR(at(10, 30)[0], 20.5f, 1e-3);
  EXPECT_NEAR(at(10, 30)[1], 20.5f, 1e-3);
  float fx, fy;
  box.toFrame(50.0f, 50.0f, 100, 100, &fx, &fy);
  EXPECT_NEAR(fx, 99.5f, 1e-4);
  EXPECT_NEAR(fy, 59.5f, 1e-4);
}

TEST(Regions, YuvFramesGiveTheirColours) {
  // 4 x 2 pixels: video-range red (81, 90, 240) on the left half, white (235, 128, 128) on the
  // right.
  const int w = 4, h = 2;
  const uint8_t luma[] = {81, 81, 235, 235, 81, 81, 235, 235};
  const uint8_t nv12_chroma[] = {90, 240, 128, 128};
  const uint8_t u[] = {90, 128}, v[] = {240, 128};
  FrameView nv12;
  nv12.order = PixelOrder::kNv12;
  nv12.width = w;
  nv12.height = h;
  nv12.planes[0] = luma;
  nv12.planes[1] = nv12_chroma;
  nv12.strides[0] = 4;
  nv12.strides[1] = 4;
  FrameView i420 = nv12;
  i420.order = PixelOrder::kI420;
  i420.planes[1] = u;
  i420.planes[2] = v;
  i420.strides[1] = i420.strides[2] = 2;
  for (const FrameView& view : {nv12, i420}) {
    std::vector<float> px(4 * 4 * 3);
    ASSERT_TRUE(cutRegion(view, Region{1.5f, 0.5f, 4.0f, 0.0f}, px, 4, 4));
    // Row 2 of the input is frame row 1; column 0 is red, column 3 white.
    const float* red = &px[(2 * 4 + 0) * 3];
    const float* white = &px[(2 * 4 + 3) * 3];
    EXPECT_NEAR(red[0], 255.0f, 2.0f);
    EXPECT_NEAR(red[1], 0.0f, 2.0f);
    EXPECT_NEAR(red[2], 0.0f, 2.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(white[c], 255.0f, 1.0f);
  }
  FrameView broken = nv12;
  broken.strides[1] = 2;  // shorter than a row of chroma pairs
  std::vector<float> px(4 * 4 * 3);
  EXPECT_FALSE(cutRegion(broken, Region{1.5f, 1.5f, 4.0f, 0.0f}, px, 4, 4));
  EXPECT_FALSE(cutRegion(nv12, Region{1.5f, 1.5f, 0.0f, 0.0f}, px, 4, 4));
  EXPECT_FALSE(cutRegion(nv12, Region{1.5f, 1.5f, 4.0f, 0.0f}, px, 4, 3));
}

}  // namespace
}  // namespace nexo::networks
