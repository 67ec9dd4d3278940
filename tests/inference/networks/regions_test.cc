#include "inference/networks/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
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
  // A region that a network's output puts far beyond any frame is black, upright or turned, and
  // so is one a damaged network makes larger than any count of samples.
  for (const Region& far : {Region{3e10f, -3e10f, 1e10f, 0.0f}, Region{3e10f, 5.0f, 1e10f, 0.5f},
                            Region{3e10f, 5.0f, 1e14f, 0.5f}}) {
    std::vector<float> black(100 * 100 * 3, -1.0f);
    ASSERT_TRUE(cutRegion(view, far, black, 100, 100));
    EXPECT_EQ(*std::max_element(black.begin(), black.end()), 0.0f);
    EXPECT_EQ(*std::min_element(black.begin(), black.end()), 0.0f);
  }
}

// Past the frame's edges across the region (its top and bottom for an upright region) the cut
// holds the frame mirrored about them; past the other two it stays black, unless every edge is
// mirrored, and then past a corner it holds the frame mirrored about both. The gradient frame 200 x
// 120 letterboxed into 100 x 100 (input row y centred on frame row 2y - 39.5) and the same frame
// on end, 120 x 200, letterboxed upright and turned a quarter.
TEST(Regions, MirrorsTheFramePastTheEdgesAcrossTheRegion) {
  const GradientFrame g;
  const FrameView wide =
      FrameView::packed(PixelOrder::kRgb, g.rgb.data(), g.width, g.height, g.width * 3);
  std::vector<float> input(100 * 100 * 3);
  const auto at = [&](int x, int y) { return &input[(static_cast<size_t>(y) * 100 + x) * 3]; };
  ASSERT_TRUE(cutRegion(wide, letterboxRegion(wide), input, 100, 100));
  mirrorOutside(wide, letterboxRegion(wide), input, 100, 100, MirroredEdges::kAcross);
  // Input rows 10 and 90 centre on frame rows -19.5 and 140.5, mirrored to 18.5 and 98.5 (to the
  // nearest input pixel: a frame pixel either way).
  EXPECT_NEAR(at(50, 10)[1], 18.5f, 1.01f);
  EXPECT_NEAR(at(50, 90)[1], 98.5f, 1.01f);
  EXPECT_NEAR(at(50, 90)[0], 100.5f, 1e-3);
  // Every pixel holds the frame, the straddling rows 19 and 80 too: no black is left.
  for (size_t i = 2; i < input.size(); i += 3) ASSERT_NEAR(input[i], 100.0f, 1e-3) << i / 3;

  std::vector<uint8_t> tall(g.rgb.size());
  for (int y = 0; y < g.width; ++y) {
    for (int x = 0; x < g.height; ++x) {
      std::copy_n(&g.rgb[(static_cast<size_t>(x) * g.width + y) * 3], 3,
                  &tall[(static_cast<size_t>(y) * g.height + x) * 3]);
    }
  }
  const FrameView on_end =
      FrameView::packed(PixelOrder::kRgb, tall.data(), g.height, g.width, g.height * 3);
  Region upright = letterboxRegion(on_end);
  ASSERT_TRUE(cutRegion(on_end, upright, input, 100, 100));
  const std::vector<float> black_sides = input;
  mirrorOutside(on_end, upright, input, 100, 100, MirroredEdges::kAcross);
  EXPECT_EQ(input, black_sides);
  EXPECT_EQ(at(10, 50)[2], 0.0f);
  // Mirrored past every edge, the frame on end goes on into its side borders: input columns 10 and
  // 90 centre on frame columns -19.5 and 140.5, mirrored to 18.5 and 98.5.
  mirrorOutside(on_end, upright, input, 100, 100, MirroredEdges::kAll);
  EXPECT_NEAR(at(10, 50)[1], 18.5f, 1.01f);
  EXPECT_NEAR(at(90, 50)[1], 98.5f, 1.01f);
  for (size_t i = 2; i < input.size(); i += 3) ASSERT_NEAR(input[i], 100.0f, 1e-3) << i / 3;
  Region turned = upright;
  turned.angle = std::numbers::pi_v<float> / 2;
  ASSERT_TRUE(cutRegion(on_end, turned, input, 100, 100));
  mirrorOutside(on_end, turned, input, 100, 100, MirroredEdges::kAcross);
  for (size_t i = 2; i < input.size(); i += 3) ASSERT_NEAR(input[i], 100.0f, 1e-3) << i / 3;

  // A region about the wide frame's top-left corner, one input pixel a frame pixel (input pixel
  // (x, y) centred on frame pixel (x - 20, y - 20)): frame pixel (-15, -10) takes (14, 9).
  const Region corner{-0.5f, -0.5f, 40.0f, 0.0f};
  std::vector<float> small(40 * 40 * 3);
  const auto in_small = [&](int x, int y) { return &small[(static_cast<size_t>(y) * 40 + x) * 3]; };
  ASSERT_TRUE(cutRegion(wide, corner, small, 40, 40));
  mirrorOutside(wide, corner, small, 40, 40, MirroredEdges::kAcross);
  EXPECT_EQ(in_small(5, 10)[2], 0.0f);
  EXPECT_NEAR(in_small(30, 10)[1], 9.0f, 0.51f);
  mirrorOutside(wide, corner, small, 40, 40, MirroredEdges::kAll);
  EXPECT_NEAR(in_small(5, 10)[0], 14.0f, 0.51f);
  EXPECT_NEAR(in_small(5, 10)[1], 9.0f, 0.51f);
  for (size_t i = 2; i < small.size(); i += 3) ASSERT_NEAR(small[i], 100.0f, 1e-3) << i / 3;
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

// The same sampling as cutRegion, naively in float64: the footprint mean for an upright region
// above two frame pixels per input pixel (a YUV frame's luma and chroma means converted, times the
// share of the footprint inside the frame), otherwise the mean of taps x taps bilinear samples,
// taps = ceil(ratio / 2) up to 4.
namespace reference {

// The ceiling of a coordinate as an int, held within the int range that a far region's ends
// leave.
int Ceil(double at) { return static_cast<int>(std::ceil(std::clamp(at, -1e9, 1e9))); }

double Bilinear(const uint8_t* plane, int stride, int w, int h, int channels, int channel, double x,
                double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int x0 = std::clamp(static_cast<int>(fx), 0, w - 1);
  const int x1 = std::min(static_cast<int>(fx) + 1, w - 1);
  const int y0 = std::clamp(static_cast<int>(fy), 0, h - 1);
  const int y1 = std::min(static_cast<int>(fy) + 1, h - 1);
  const auto at = [&](int px, int py) {
    return static_cast<double>(
        plane[static_cast<ptrdiff_t>(py) * stride + px * channels + channel]);
  };
  const double ax = x - fx, ay = y - fy;
  const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax;
  const double bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
  return top * (1 - ay) + bottom * ay;
}

bool Packed(const FrameView& f) {
  return f.order == PixelOrder::kRgb || f.order == PixelOrder::kRgba ||
         f.order == PixelOrder::kBgra;
}

void Convert(double luma, double u, double v, double* rgb) {
  const double c = 1.164383 * (luma - 16), d = u - 128, e = v - 128;
  rgb[0] = std::clamp(c + 1.596027 * e, 0.0, 255.0);
  rgb[1] = std::clamp(c - 0.391762 * d - 0.812968 * e, 0.0, 255.0);
  rgb[2] = std::clamp(c + 2.017232 * d, 0.0, 255.0);
}

bool At(const FrameView& f, double x, double y, double* rgb) {
  if (x < -0.5 || y < -0.5 || x > f.width - 0.5 || y > f.height - 0.5) return false;
  if (Packed(f)) {
    const int channels = f.order == PixelOrder::kRgb ? 3 : 4;
    for (int c = 0; c < 3; ++c) {
      rgb[c] = Bilinear(f.planes[0], f.strides[0], f.width, f.height, channels, c, x, y);
    }
    if (f.order == PixelOrder::kBgra) std::swap(rgb[0], rgb[2]);
    return true;
  }
  const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  const double cx = std::clamp((x + 0.5) / 2 - 0.5, 0.0, cw - 1.0);
  const double cy = std::clamp((y + 0.5) / 2 - 0.5, 0.0, ch - 1.0);
  const double luma = Bilinear(f.planes[0], f.strides[0], f.width, f.height, 1, 0, x, y);
  const bool nv12 = f.order == PixelOrder::kNv12;
  const double u = Bilinear(f.planes[1], f.strides[1], cw, ch, nv12 ? 2 : 1, 0, cx, cy);
  const double v = nv12 ? Bilinear(f.planes[1], f.strides[1], cw, ch, 2, 1, cx, cy)
                        : Bilinear(f.planes[2], f.strides[2], cw, ch, 1, 0, cx, cy);
  Convert(luma, u, v, rgb);
  return true;
}

// The footprint mean of a YUV frame's upright region: per input pixel the mean luma of the frame
// pixels whose centres the footprint holds, the mean U and V of the chroma samples whose centres
// (luma 2 k + 0.5) it holds, or else of the one nearest to its luma pixels, converted.
void YuvFootprint(const FrameView& f, double left, double top, double step_x, double step_y, int x,
                  int y, double* rgb) {
  const auto centres = [](double a, double b, int size, int* first, int* last) {
    *first = std::clamp(Ceil(a), 0, size);
    *last = std::clamp(Ceil(b), *first, size);
  };
  const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  const double ax = left + x * step_x, bx = left + (x + 1) * step_x;
  const double ay = top + y * step_y, by = top + (y + 1) * step_y;
  int x0, x1, y0, y1, cx0, cx1, cy0, cy1;
  centres(ax, bx, f.width, &x0, &x1);
  centres(ay, by, f.height, &y0, &y1);
  centres((ax - 0.5) / 2, (bx - 0.5) / 2, cw, &cx0, &cx1);
  centres((ay - 0.5) / 2, (by - 0.5) / 2, ch, &cy0, &cy1);
  if (cx0 == cx1 && x0 < x1) cx1 = (cx0 = std::min((x0 + x1 - 1) / 4, cw - 1)) + 1;
  if (cy0 == cy1 && y0 < y1) cy1 = (cy0 = std::min((y0 + y1 - 1) / 4, ch - 1)) + 1;
  rgb[0] = rgb[1] = rgb[2] = 0.0;
  if (x0 == x1 || y0 == y1) return;
  double luma = 0, u = 0, v = 0;
  for (int fy = y0; fy < y1; ++fy) {
    for (int fx = x0; fx < x1; ++fx) luma += f.planes[0][fy * f.strides[0] + fx];
  }
  const bool nv12 = f.order == PixelOrder::kNv12;
  for (int fy = cy0; fy < cy1; ++fy) {
    for (int fx = cx0; fx < cx1; ++fx) {
      u += f.planes[1][fy * f.strides[1] + (nv12 ? 2 * fx : fx)];
      v += nv12 ? f.planes[1][fy * f.strides[1] + 2 * fx + 1] : f.planes[2][fy * f.strides[2] + fx];
    }
  }
  const double samples = (cx1 - cx0) * (cy1 - cy0);
  Convert(luma / ((x1 - x0) * (y1 - y0)), u / samples, v / samples, rgb);
  const int wide = Ceil(bx) - Ceil(ax);
  const int high = Ceil(by) - Ceil(ay);
  for (int k = 0; k < 3; ++k) rgb[k] *= static_cast<double>((x1 - x0) * (y1 - y0)) / (wide * high);
}

std::vector<double> Cut(const FrameView& f, const Region& r, int w, int h) {
  std::vector<double> out(static_cast<size_t>(w) * h * 3, 0.0);
  const double side = r.side, ratio = side / std::min(w, h);
  const auto put = [&](int x, int y, const double* sum, double n) {
    for (int k = 0; k < 3; ++k) out[(static_cast<size_t>(y) * w + x) * 3 + k] = sum[k] / n;
  };
  if (ratio > 2 && r.angle == 0.0f && !Packed(f)) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double px[3];
        YuvFootprint(f, r.cx - side / 2, r.cy - side / 2, side / w, side / h, x, y, px);
        put(x, y, px, 1.0);
      }
    }
    return out;
  }
  if (ratio > 2 && r.angle == 0.0f) {
    const auto centres = [](double a, double b, int* first, int* last) {
      *first = Ceil(a);
      *last = std::max(*first, Ceil(b));
    };
    const double left = r.cx - side / 2, top = r.cy - side / 2;
    for (int y = 0; y < h; ++y) {
      int y0, y1;
      centres(top + y * side / h, top + (y + 1) * side / h, &y0, &y1);
      for (int x = 0; x < w; ++x) {
        int x0, x1;
        centres(left + x * side / w, left + (x + 1) * side / w, &x0, &x1);
        double sum[3] = {0, 0, 0}, px[3];
        for (int fy = std::max(y0, 0); fy < std::min(y1, f.height); ++fy) {
          for (int fx = std::max(x0, 0); fx < std::min(x1, f.width); ++fx) {
            At(f, fx, fy, px);
            for (int k = 0; k < 3; ++k) sum[k] += px[k];
          }
        }
        put(x, y, sum, std::max(1, (x1 - x0) * (y1 - y0)));
      }
    }
    return out;
  }
  const int taps = std::clamp(static_cast<int>(std::ceil(ratio / 2)), 1, 4);
  const double c = std::cos(static_cast<double>(r.angle));
  const double s = std::sin(static_cast<double>(r.angle));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum[3] = {0, 0, 0}, px[3];
      for (int ty = 0; ty < taps; ++ty) {
        for (int tx = 0; tx < taps; ++tx) {
          const double u = (x + (tx + 0.5) / taps) * side / w - side / 2;
          const double v = (y + (ty + 0.5) / taps) * side / h - side / 2;
          if (At(f, r.cx + c * u - s * v, r.cy + s * u + c * v, px)) {
            for (int k = 0; k < 3; ++k) sum[k] += px[k];
          }
        }
      }
      put(x, y, sum, taps * taps);
    }
  }
  return out;
}

}  // namespace reference

TEST(Regions, EveryOrderAndRegionMatchesAFloat64CutOfTheSameSampling) {
  // Noise, so that any wrong neighbour, weight or channel shows; an odd size, so that the last
  // chroma column and row cover one luma pixel.
  const int w = 641, h = 361;
  std::mt19937 random(5);
  std::vector<uint8_t> bytes(static_cast<size_t>(w + 3) * h * 4);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() & 0xff);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<FrameView> views = {
      FrameView::packed(PixelOrder::kRgb, bytes.data(), w, h, w * 3 + 1),
      FrameView::packed(PixelOrder::kRgba, bytes.data(), w, h, w * 4),
      FrameView::packed(PixelOrder::kBgra, bytes.data(), w, h, w * 4 + 8)};
  FrameView nv12;
  nv12.order = PixelOrder::kNv12;
  nv12.width = w;
  nv12.height = h;
  nv12.planes[0] = bytes.data();
  nv12.strides[0] = w + 1;
  nv12.planes[1] = bytes.data() + static_cast<size_t>(w + 1) * h;
  nv12.strides[1] = 2 * cw + 2;
  views.push_back(nv12);
  FrameView i420 = nv12;
  i420.order = PixelOrder::kI420;
  i420.strides[1] = cw;
  i420.planes[2] = i420.planes[1] + static_cast<size_t>(cw) * ch;
  i420.strides[2] = cw;
  views.push_back(i420);
  FrameView probe;
  probe.width = w;
  probe.height = h;
  const struct {
    Region region;
    int side;
  } cuts[] = {
      {letterboxRegion(probe), 96},           // the footprint mean
      {{400.0f, 180.0f, 350.0f, 0.5f}, 112},  // turned, 2 x 2 taps
      {{320.0f, 180.0f, 150.0f, -0.3f}, 96},  // turned, one tap
      {{300.0f, 200.0f, 200.0f, 0.8f}, 90},   // turned, 2 x 2 taps, rows of four and two more
      {{560.0f, 330.0f, 750.0f, 2.0f}, 128},  // past the frame's corner, 3 x 3 taps
      {{200.0f, 150.0f, 150.0f, 0.0f}, 112},  // upright, one tap
      {{450.0f, 100.0f, 450.0f, 0.0f}, 64},   // upright past the edge: the footprint mean
      {{100.0f, 355.0f, 40.0f, 0.0f}, 96},    // upright, enlarged, over the last row
      {{200.0f, 150.0f, 250.0f, 0.0f}, 75},   // upright, the footprint mean, odd columns
      {{630.0f, 352.0f, 100.0f, 0.0f}, 45},   // upright over the far corner, footprints of 2.2
      {{3e10f, -3e10f, 1e10f, 0.0f}, 32},     // far beyond the frame: black
  };
  for (const FrameView& view : views) {
    for (const auto& cut : cuts) {
      std::vector<float> input(static_cast<size_t>(cut.side) * cut.side * 3);
      ASSERT_TRUE(cutRegion(view, cut.region, input, cut.side, cut.side));
      const std::vector<double> expected = reference::Cut(view, cut.region, cut.side, cut.side);
      double worst = 0.0;
      for (size_t i = 0; i < input.size(); ++i) {
        worst = std::max(worst, std::abs(input[i] - expected[i]));
      }
      EXPECT_LT(worst, 1e-3) << "order " << static_cast<int>(view.order) << ", region side "
                             << cut.region.side << ", angle " << cut.region.angle;
    }
  }
}

}  // namespace
}  // namespace nexo::networks
