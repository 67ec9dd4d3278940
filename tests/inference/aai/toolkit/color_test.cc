/*
 * Checks the 8-bit colour conversions against floating-point reference formulas for BT.601 and CIE
 * L*a*b*. The tests fill a source image with seeded random bytes, convert it and compare pixels
 * with the reference within a small tolerance; return trips feed the converted image back in.
 * Known pixels and neutral grays pin exact values, and further tests cover odd sizes, differing
 * strides, in-place swaps and refused images. Pixels are read through each image's own stride,
 * since rows may be padded.
 */
#include "inference/aai/toolkit/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/log_capture.h"
#include "test_images.h"

namespace {

using aai_test::TestImage;

// Clamps before rounding, so values outside the byte range saturate instead of wrapping.
int Clamp8(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Video-range decoding: luma 16 is black, 235 is white and chroma 128 is neutral. With u = v =
// 128, y = 235 gives 1.164383 * 219, which rounds to 255. The output order is B, G, R.
void Bt601ToBgr(int y, int u, int v, int out[3]) {
  const double c = 1.164383 * (y - 16);
  out[0] = Clamp8(c + 2.017232 * (u - 128));
  out[1] = Clamp8(c - 0.812968 * (v - 128) - 0.391762 * (u - 128));
  out[2] = Clamp8(c + 1.596027 * (v - 128));
}

// The forward counterpart for luma: the weights add up to about 0.8588, so white gives 16 + 219 =
// 235 and black gives 16.
double Bt601Luma(double b, double g, double r) {
  return 16 + 0.256788 * r + 0.504129 * g + 0.097906 * b;
}

TEST(AaiColor, I420ToBgrFollowsTheBt601Formula) {
  // An even size, one odd in both directions, and the smallest size with a whole 2 x 2 block.
  for (const auto& [w, h] : {std::pair{16, 8}, std::pair{7, 5}, std::pair{2, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::mt19937 rng(w * h);
    TestImage yuv(w, h, AAI_FORMAT_I420), bgr(w, h, AAI_FORMAT_BGR);
    // One and a half luma planes of bytes, to reach the subsampled chroma as well as Y.
    yuv.FillRandom(rng, static_cast<int64_t>(yuv->stride) * h * 3 / 2);
    ASSERT_EQ(aai_image_convert_color(bgr.get(), yuv.get(), AAI_COLOR_I420TOBGR), 0);
    // Clearing the low bit leaves out an odd last row or column: 7 x 5 is compared over 6 x 4
    // here, and the edges are checked below.
    for (int y = 0; y < (h & ~1); ++y) {
      for (int x = 0; x < (w & ~1); ++x) {
        int expected[3];
        // Each 2 x 2 block of pixels shares one chroma pair without interpolation, hence the
        // halved coordinates.
        Bt601ToBgr(yuv->data[y * yuv->stride + x], yuv->u_data[(y / 2) * yuv->u_stride + x / 2],
                   yuv->v_data[(y / 2) * yuv->v_stride + x / 2], expected);
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(bgr.px(x, y)[k], expected[k], 1) << x << "," << y;
      }
    }
    // Odd edges repeat their neighbours.
    if (h & 1) {
      EXPECT_EQ(std::memcmp(bgr.px(0, h - 1), bgr.px(0, h - 2), 3 * w), 0);
    }
    if (w & 1) {
      EXPECT_EQ(std::memcmp(bgr.px(w - 1, 0), bgr.px(w - 2, 0), 3), 0);
    }
  }
}

TEST(AaiColor, BgrToI420FollowsBt601AndFlatColoursRoundTrip) {
  std::mt19937 rng(5);
  TestImage bgr(10, 6, AAI_FORMAT_BGR), yuv(10, 6, AAI_FORMAT_I420), back(10, 6, AAI_FORMAT_BGR);
  bgr.FillRandom(rng, static_cast<int64_t>(bgr->stride) * 6);
  ASSERT_EQ(aai_image_convert_color(yuv.get(), bgr.get(), AAI_COLOR_BGR2I420), 0);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) {
      const uint8_t* p = bgr.px(x, y);
      ASSERT_NEAR(yuv->data[y * yuv->stride + x], Bt601Luma(p[0], p[1], p[2]), 1);
    }
  }
  // Chroma from the block means, rounded as stored.
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      int sums[3] = {};
      for (int k = 0; k < 4; ++k) {
        // k steps through the block: bit 0 moves right and bit 1 moves down, so k = 3 is the lower
        // right pixel.
        const uint8_t* p = bgr.px(2 * x + (k & 1), 2 * y + (k >> 1));
        for (int c = 0; c < 3; ++c) sums[c] += p[c];
      }
      // The division is on integers on purpose: a sum of 10 gives (10 + 2) / 4 = 3, the rounded
      // mean, before the formula is applied.
      const double b = (sums[0] + 2) / 4, g = (sums[1] + 2) / 4, r = (sums[2] + 2) / 4;
      EXPECT_NEAR(yuv->u_data[y * yuv->u_stride + x],
                  128 - 0.148223 * r - 0.290993 * g + 0.439216 * b, 1);
      EXPECT_NEAR(yuv->v_data[y * yuv->v_stride + x],
                  128 + 0.439216 * r - 0.367788 * g - 0.071427 * b, 1);
    }
  }
  // In a flat image each block mean equals the colour itself, so subsampling loses nothing and
  // only rounding in the two conversions remains. That is why a tolerance of 3 is enough.
  for (int colour = 0; colour < 200; ++colour) {
    const uint8_t b = static_cast<uint8_t>(rng()), g = static_cast<uint8_t>(rng()),
                  r = static_cast<uint8_t>(rng());
    for (int i = 0; i < 60; ++i) {
      // i counts the 60 pixels row by row: i = 23 is column 3 of row 2. The stride is applied per
      // row, so padding does not shift the colours.
      bgr->data[3 * (i % 10) + (i / 10) * bgr->stride] = b;
      bgr->data[3 * (i % 10) + 1 + (i / 10) * bgr->stride] = g;
      bgr->data[3 * (i % 10) + 2 + (i / 10) * bgr->stride] = r;
    }
    ASSERT_EQ(aai_image_convert_color(yuv.get(), bgr.get(), AAI_COLOR_BGR2I420), 0);
    ASSERT_EQ(aai_image_convert_color(back.get(), yuv.get(), AAI_COLOR_I420TOBGR), 0);
    ASSERT_NEAR(back.px(3, 2)[0], b, 3);
    ASSERT_NEAR(back.px(3, 2)[1], g, 3);
    ASSERT_NEAR(back.px(3, 2)[2], r, 3);
  }
}

TEST(AaiColor, OddSizesRepeatTheirNeighbours) {
  std::mt19937 rng(9);
  TestImage bgr(3, 3, AAI_FORMAT_BGR), yuv(3, 3, AAI_FORMAT_I420);
  bgr.FillRandom(rng, static_cast<int64_t>(bgr->stride) * 3);
  ASSERT_EQ(aai_image_convert_color(yuv.get(), bgr.get(), AAI_COLOR_BGR2I420), 0);
  // At width 3 the last column has no partner, so its luma must repeat column 1; the last row
  // likewise repeats row 1, and the second chroma sample the first.
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(yuv->data[y * yuv->stride + 2], yuv->data[y * yuv->stride + 1]);
  EXPECT_EQ(std::memcmp(yuv->data + 2 * yuv->stride, yuv->data + yuv->stride, 3), 0);
  EXPECT_EQ(yuv->u_data[1], yuv->u_data[0]);
  EXPECT_EQ(yuv->v_data[1], yuv->v_data[0]);
}

TEST(AaiColor, GrayYuv444AndSwapsOnKnownPixels) {
  TestImage bgr(3, 1, AAI_FORMAT_BGR), gray(3, 1, AAI_FORMAT_GRAY);
  const uint8_t pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  std::memcpy(bgr->data, pixels, 9);
  ASSERT_EQ(aai_image_convert_color(gray.get(), bgr.get(), AAI_COLOR_BGR2GRAY), 0);
  // Gray uses the full range without the offset of 16: 0.114 * 255 = 29.07, 0.587 * 255 = 149.7
  // and 0.299 * 255 = 76.2 for pure blue, green and red.
  EXPECT_EQ(gray->data[0], 29);
  EXPECT_EQ(gray->data[1], 150);
  EXPECT_EQ(gray->data[2], 76);

  std::mt19937 rng(1);
  TestImage src(9, 5, AAI_FORMAT_BGR), yuv(9, 5, AAI_FORMAT_YUV444), back(9, 5, AAI_FORMAT_BGR);
  src.FillRandom(rng, static_cast<int64_t>(src->stride) * 5);
  ASSERT_EQ(aai_image_convert_color(yuv.get(), src.get(), AAI_COLOR_BGR2YUV444), 0);
  ASSERT_EQ(aai_image_convert_color(back.get(), yuv.get(), AAI_COLOR_YUV4442BGR), 0);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 9; ++x) {
      const uint8_t* p = src.px(x, y);
      ASSERT_NEAR(yuv->data[y * yuv->stride + x], Bt601Luma(p[0], p[1], p[2]), 1);
      int expected[3];
      // The expected colour comes from the stored YUV bytes, not from src, so the rounding of the
      // first conversion does not count against the second.
      Bt601ToBgr(yuv->data[y * yuv->stride + x], yuv->u_data[y * yuv->u_stride + x],
                 yuv->v_data[y * yuv->v_stride + x], expected);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(back.px(x, y)[k], expected[k], 1);
    }
  }

  // Source and destination are the same image: the bytes are swapped in place and the format field
  // has to follow. Blue as 255, 0, 0 becomes 0, 0, 255.
  ASSERT_EQ(aai_image_convert_color(bgr.get(), bgr.get(), AAI_COLOR_BGR2RGB), 0);
  EXPECT_EQ(bgr->format, AAI_FORMAT_RGB);
  EXPECT_EQ(bgr->data[0], 0);
  EXPECT_EQ(bgr->data[2], 255);
  TestImage out(3, 1, AAI_FORMAT_BGR);
  ASSERT_EQ(aai_image_convert_color(out.get(), bgr.get(), AAI_COLOR_RGB2BGR), 0);
  EXPECT_EQ(out->format, AAI_FORMAT_BGR);
  EXPECT_EQ(std::memcmp(out->data, pixels, 9), 0);

  // Out of place, each image at its own stride.
  TestImage narrow(4, 4, AAI_FORMAT_BGR);
  std::mt19937 swap_rng(8);
  narrow.FillRandom(swap_rng, 48);
  aai_matrix wide{};
  ASSERT_EQ(aai_image_init(&wide, 4, 4, AAI_FORMAT_RGB), 0);
  // A row holds 4 * 3 = 12 bytes of pixels, so a stride of 20 leaves 8 bytes of padding, and 4
  // rows fill the 80 bytes of storage.
  wide.stride = 20;
  std::vector<uint8_t> storage(80, 0xee);
  ASSERT_EQ(aai_matrix_attach_data(&wide, storage.data(), 80), 0);
  ASSERT_EQ(aai_image_convert_color(&wide, narrow.get(), AAI_COLOR_BGR2RGB), 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(storage[y * 20 + 3 * x], narrow.px(x, y)[2]);
      EXPECT_EQ(storage[y * 20 + 3 * x + 2], narrow.px(x, y)[0]);
    }
    // The first byte behind the pixels must keep its filler value, which shows that the conversion
    // stops at the row's end.
    EXPECT_EQ(storage[y * 20 + 12], 0xee);
  }
}

TEST(AaiColor, I420EdgeValues) {
  TestImage yuv(2, 2, AAI_FORMAT_I420), bgr(2, 2, AAI_FORMAT_BGR);
  for (const auto& [luma, expected] : {std::pair{16, 0}, std::pair{235, 255}}) {
    // Each row is set on its own because the luma stride may be wider than the two pixels.
    std::memset(yuv->data, luma, 2);
    std::memset(yuv->data + yuv->stride, luma, 2);
    yuv->u_data[0] = yuv->v_data[0] = 128;
    ASSERT_EQ(aai_image_convert_color(bgr.get(), yuv.get(), AAI_COLOR_I420TOBGR), 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(bgr->data[i], expected);
  }
}

// CIE L*a*b* of an sRGB colour under D65, scaled to 8 bits as the toolkit stores it.
void CieLab(int b, int g, int r, double out[3]) {
  // Undoes the sRGB transfer curve, which is linear near black and a power curve above it.
  auto lin = [](int v) {
    const double t = v / 255.0;
    return t <= 0.04045 ? t / 12.92 : std::pow((t + 0.055) / 1.055, 2.4);
  };
  const double R = lin(r), G = lin(g), B = lin(b);
  // Each row of the matrix is scaled so that white gives x = y = z = 1; equal values then cancel
  // in the a and b terms and leave 128.
  const double x = (0.412453 * R + 0.357580 * G + 0.180423 * B) / 0.950456;
  const double y = 0.212671 * R + 0.715160 * G + 0.072169 * B;
  const double z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088754;
  // The straight segment near zero makes f(0) = 16/116, so black gets L = 116 * 16/116 - 16 = 0.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  out[0] = (116 * f(y) - 16) * 255.0 / 100.0;
  out[1] = 500 * (f(x) - f(y)) + 128;
  out[2] = 200 * (f(y) - f(z)) + 128;
}

TEST(AaiColor, LabFollowsTheCieFormulaBothWays) {
  std::mt19937 rng(13);
  TestImage bgr(16, 16, AAI_FORMAT_BGR), lab(16, 16, AAI_FORMAT_LAB), back(16, 16, AAI_FORMAT_BGR);
  bgr.FillRandom(rng, static_cast<int64_t>(bgr->stride) * 16);
  // Replaces the first two pixels with white and black after the random fill. The length is
  // explicit because the data contains zero bytes.
  std::memcpy(bgr->data, "\xff\xff\xff\x00\x00\x00", 6);
  ASSERT_EQ(aai_image_convert_color(lab.get(), bgr.get(), AAI_COLOR_BGR2LAB), 0);
  EXPECT_EQ(lab->data[0], 255);
  EXPECT_EQ(lab->data[1], 128);
  EXPECT_EQ(lab->data[2], 128);
  EXPECT_EQ(lab->data[3], 0);
  EXPECT_EQ(lab->data[4], 128);
  EXPECT_EQ(lab->data[5], 128);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = bgr.px(x, y);
      double expected[3];
      CieLab(p[0], p[1], p[2], expected);
      for (int k = 0; k < 3; ++k) {
        ASSERT_NEAR(lab.px(x, y)[k], std::clamp(expected[k], 0.0, 255.0), 3) << x << "," << y;
      }
    }
  }
  // Back to B, G, R: the decoded colours have the stored L*a*b* values by the CIE formula.
  ASSERT_EQ(aai_image_convert_color(back.get(), lab.get(), AAI_COLOR_LAB2BGR), 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double again[3];
      CieLab(back.px(x, y)[0], back.px(x, y)[1], back.px(x, y)[2], again);
      // Compared as L*a*b* rather than as B, G, R: the stored bytes are rounded, so the decoded
      // colour need not equal the source pixel.
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(again[k], lab.px(x, y)[k], 3) << x << "," << y;
    }
  }
}

TEST(AaiColor, RefusesMismatchedAndUnsafeImages) {
  TestImage bgr(4, 4, AAI_FORMAT_BGR), tall(4, 5, AAI_FORMAT_BGR), yuv(4, 4, AAI_FORMAT_I420);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_image_convert_color(tall.get(), bgr.get(), AAI_COLOR_BGR2RGB), 1);
  EXPECT_NE(log.Said("aai").find("Your input params are wrong!"), std::string::npos);
  log.Clear();
  // Conversion codes the toolkit does not handle answer 4 and log nothing, unlike mismatched
  // images, which answer 1 with a message.
  EXPECT_EQ(aai_image_convert_color(bgr.get(), bgr.get(), 1), 4);
  EXPECT_EQ(aai_image_convert_color(bgr.get(), bgr.get(), 23), 4);
  EXPECT_EQ(log.Said("aai"), "");
  log.Clear();
  // A planar image would be overrun as if it held three interleaved channels.
  EXPECT_EQ(aai_image_convert_color(yuv.get(), yuv.get(), AAI_COLOR_BGR2RGB), 1);
  EXPECT_EQ(aai_image_convert_color(bgr.get(), yuv.get(), AAI_COLOR_BGR2LAB), 1);
  // The reverse case: the I420 destination has subsampled chroma planes, too small for one sample
  // per pixel.
  EXPECT_EQ(aai_image_convert_color(yuv.get(), bgr.get(), AAI_COLOR_BGR2YUV444), 1);
  EXPECT_NE(log.Said("aai").find("Color space parameters error!"), std::string::npos);
  // One pixel wide or one row high: no left neighbour or row above to repeat.
  TestImage narrow(1, 4, AAI_FORMAT_BGR), narrow_yuv(1, 4, AAI_FORMAT_I420);
  TestImage flat(4, 1, AAI_FORMAT_BGR), flat_yuv(4, 1, AAI_FORMAT_I420);
  EXPECT_EQ(aai_image_convert_color(narrow_yuv.get(), narrow.get(), AAI_COLOR_BGR2I420), 1);
  EXPECT_EQ(aai_image_convert_color(narrow.get(), narrow_yuv.get(), AAI_COLOR_I420TOBGR), 1);
  EXPECT_EQ(aai_image_convert_color(flat_yuv.get(), flat.get(), AAI_COLOR_BGR2I420), 1);
  EXPECT_EQ(aai_image_convert_color(flat.get(), flat_yuv.get(), AAI_COLOR_I420TOBGR), 1);
}

}  // namespace
