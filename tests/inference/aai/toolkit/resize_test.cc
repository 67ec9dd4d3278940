/*
 * Tests scaling and cropping of 8-bit images, both through the calls that take image headers and
 * through the exported functions that take raw pointers, sizes and strides. General bilinear
 * scaling is held against a floating-point Reference; cases with an exact answer, such as halving,
 * equal sizes and border repetition, are compared for equality. Result 1 stands for arguments that
 * do not fit together and 4 for a format or mode that is not supported. Random pictures come from
 * fixed seeds, so a failing pixel can be reproduced.
 */
#include "inference/aai/toolkit/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nexo/effects/aai_toolkit.h"
#include "support/log_capture.h"
#include "test_images.h"

namespace {

using aai_test::TestImage;

// Bilinear sampling with half-pixel centres, clamped at the borders, in double.
double Reference(const uint8_t* src, int sw, int sh, int stride, int ch, int k, int dw, int dh,
                 int x, int y) {
  // For 37 columns scaled to 16, x = 0 maps to 0.5 * 37 / 16 - 0.5 = 0.65625, so columns 0 and 1
  // are mixed with weights 0.34375 and 0.65625. The clamp keeps x0 inside the picture.
  const double fx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, sw - 1.0);
  const double fy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, sh - 1.0);
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  // At the last column or row both samples fall on the same pixel, which also makes a 1x1 source
  // work.
  const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
  const double ax = fx - x0, ay = fy - y0;
  auto at = [&](int xx, int yy) { return src[yy * stride + xx * ch + k]; };
  const double top = at(x0, y0) * (1 - ax) + at(x1, y0) * ax;
  const double bottom = at(x0, y1) * (1 - ax) + at(x1, y1) * ax;
  return top * (1 - ay) + bottom * ay;
}

TEST(AaiResize, BilinearStaysWithinTwoOfAFloatReference) {
  const struct {
    int sw, sh, dw, dh, format;
  } cases[] = {
      {37, 23, 16, 11, AAI_FORMAT_GRAY}, {37, 23, 16, 11, AAI_FORMAT_BGR},
      {16, 11, 37, 23, AAI_FORMAT_GRAY}, {16, 11, 37, 23, AAI_FORMAT_BGR},  // upscales
      {64, 48, 80, 20, AAI_FORMAT_RGB},  {20, 80, 64, 48, AAI_FORMAT_LAB},
      {5, 5, 3, 7, AAI_FORMAT_3CH_C},    {1, 1, 4, 3, AAI_FORMAT_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " format " << c.format);
    std::mt19937 rng(c.sw * 100 + c.dw);
    TestImage src(c.sw, c.sh, c.format), dst(c.dw, c.dh, c.format);
    // A smooth picture with noise, so that interpolation errors show.
    const int ch = c.format == AAI_FORMAT_GRAY ? 1 : 3;
    for (int y = 0; y < c.sh; ++y) {
      for (int x = 0; x < c.sw * ch; ++x) {
        src->data[y * src->stride + x] = static_cast<uint8_t>((x * 7 + y * 13 + rng() % 64) & 255);
      }
    }
    ASSERT_EQ(aai_image_resize(dst.get(), src.get(), AAI_RESIZE_BILINEAR), 0);
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        for (int k = 0; k < ch; ++k) {
          const double expected = Reference(src->data, c.sw, c.sh, static_cast<int>(src->stride),
                                            ch, k, c.dw, c.dh, x, y);
          ASSERT_NEAR(dst->data[y * dst->stride + x * ch + k], expected, 2) << x << "," << y;
        }
      }
    }
  }
}

TEST(AaiResize, HalvingGivesTheExactRoundedMeanInAnyMode) {
  // An exact halving must give the same mean whatever the mode, so even 7 is accepted here, while
  // planar images at other scales refuse an unknown mode.
  for (int mode : {0, 1, 7}) {
    std::mt19937 rng(mode);
    TestImage src(8, 8, AAI_FORMAT_BGR), dst(4, 4, AAI_FORMAT_BGR);
    src.FillRandom(rng, static_cast<int64_t>(src->stride) * 8);
    ASSERT_EQ(aai_image_resize(dst.get(), src.get(), mode), 0);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 12; ++x) {
        // x counts bytes across 4 pixels of 3 channels: x = 7 is channel 1 of pixel 2, whose
        // source block starts at column 4.
        const int k = x % 3, sx = (x / 3) * 2;
        const int sum = src.px(sx, 2 * y)[k] + src.px(sx + 1, 2 * y)[k] + src.px(sx, 2 * y + 1)[k] +
                        src.px(sx + 1, 2 * y + 1)[k];
        // Adding 2 before the shift rounds halves up: a sum of 10 gives 3.
        ASSERT_EQ(dst->data[y * dst->stride + x], (sum + 2) >> 2);
      }
    }
  }
  std::mt19937 rng(3);
  TestImage yuv(8, 8, AAI_FORMAT_I420), half(4, 4, AAI_FORMAT_I420);
  yuv.FillRandom(rng, 8 * 8 * 3 / 2);
  ASSERT_EQ(aai_image_resize(half.get(), yuv.get(), 1), 0);
  // The 4x4 chroma plane becomes 2x2, so entry 1 averages columns 2 and 3 of rows 0 and 1; with a
  // stride of 4 these are entries 2, 3, 6 and 7.
  EXPECT_EQ(half->u_data[1],
            (yuv->u_data[2] + yuv->u_data[3] + yuv->u_data[6] + yuv->u_data[7] + 2) >> 2);
  EXPECT_EQ(half->data[5],
            (yuv->data[18] + yuv->data[19] + yuv->data[26] + yuv->data[27] + 2) >> 2);
}

TEST(AaiResize, SameSizeCopiesAtEachImagesStride) {
  std::mt19937 rng(4);
  TestImage src(5, 3, AAI_FORMAT_GRAY);
  src.FillRandom(rng, 15);
  aai_matrix dst{};
  ASSERT_EQ(aai_image_init(&dst, 5, 4, AAI_FORMAT_GRAY), 0);
  // Rows and stride are set before the attach, which checks the length against the header: 3 rows
  // of 9 bytes need 27.
  dst.rows = 3;
  dst.stride = 9;  // a wider destination stride than the source's
  std::vector<uint8_t> storage(27, 0xee);
  ASSERT_EQ(aai_matrix_attach_data(&dst, storage.data(), 27), 0);
  ASSERT_EQ(aai_image_resize(&dst, src.get(), 0), 0);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(std::memcmp(storage.data() + 9 * y, src->data + 5 * y, 5), 0);
    // The byte after the 5 pixels keeps its fill value, so the copy must not run into the gap
    // between rows.
    EXPECT_EQ(storage[9 * y + 5], 0xee);
  }
}

TEST(AaiResize, NearestAndTheUpscalingBilinearTakeTheirColumns) {
  const uint8_t row[] = {10, 20, 30};
  uint8_t out[2];
  // The column is x * 3 / 2 rounded down, giving 0 and 1; sampling from pixel centres would pick
  // column 2 for the second pixel and give 30.
  ASSERT_EQ(aai_resize_nearest(out, 2, 1, 2, row, 3, 1, 3, 1), 0);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 20);

  const uint8_t square[] = {0, 200, 100, 40};
  uint8_t big[16];
  ASSERT_EQ(fast_bilinear_resizer(big, 4, 4, 4, 1, square, 2, 2, 2, 0), 0);
  EXPECT_EQ(big[0], 0);    // fx = -0.25 clamps to column 0
  EXPECT_EQ(big[3], 200);  // the border column
  EXPECT_EQ(big[12], 100);
  EXPECT_EQ(fast_bilinear_resizer(big, 4, 4, 4, 1, square, 2, 2, 2, 2), 4);
  EXPECT_EQ(fast_bilinear_resizer(big, 4, 4, 2, 1, square, 2, 2, 2, 0), 1);  // short stride
  EXPECT_EQ(gray_image_resizer_bilinear(nullptr, 4, 4, 4, square, 2, 2, 2), 1);
  EXPECT_EQ(resizer2_linear(big, 2, 2, 2, square, 2, 2, 2, 1), 1);  // source too small
}

TEST(AaiResize, RefusesMismatchedImagesAndUnknownModesOnPlanarImages) {
  TestImage bgr(8, 8, AAI_FORMAT_BGR), gray(4, 4, AAI_FORMAT_GRAY), i420(9, 6, AAI_FORMAT_I420),
      i420_out(5, 5, AAI_FORMAT_I420), lab(4, 4, AAI_FORMAT_LAB);
  EXPECT_EQ(aai_image_resize(gray.get(), bgr.get(), 1), 1);
  EXPECT_EQ(aai_image_resize(lab.get(), bgr.get(), 1), 1);
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  // 9x6 to 5x5 is not an exact halving, so the mode does count: 2 is refused, while 1 and 0 work.
  EXPECT_EQ(aai_image_resize(i420_out.get(), i420.get(), 2), 4);
  EXPECT_NE(log.Said("aai").find("Current version can not support!"), std::string::npos);
  EXPECT_EQ(aai_image_resize(i420_out.get(), i420.get(), 1), 0);
  EXPECT_EQ(aai_image_resize(i420_out.get(), i420.get(), 0), 0);
}

TEST(AaiCrop, RepeatsBorderPixelsOutsideTheSource) {
  TestImage src(5, 5, AAI_FORMAT_GRAY), dst(4, 4, AAI_FORMAT_GRAY);
  for (int i = 0; i < 25; ++i) src->data[i] = static_cast<uint8_t>(i);
  // The crop starts two pixels outside the source, so output columns 0 to 2 all read column 0 and
  // column 3 reads column 1. Output (3, 3) is therefore 1 * 5 + 1 = 6.
  ASSERT_EQ(aai_image_crop_clamped(dst.get(), src.get(), {-2, -2}, {4, 4}), 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int sx = std::max(x - 2, 0), sy = std::max(y - 2, 0);
      EXPECT_EQ(dst->data[y * dst->stride + x], sy * 5 + sx) << x << "," << y;
    }
  }
  // Output (3, 3) asks for source (6, 6), which is clamped to the last pixel, (4, 4).
  ASSERT_EQ(aai_image_crop_clamped(dst.get(), src.get(), {3, 3}, {4, 4}), 0);
  EXPECT_EQ(dst->data[3 * dst->stride + 3], 24);
  ASSERT_EQ(aai_image_crop_clamped(dst.get(), src.get(), {1, 0}, {4, 4}), 0);  // block copy
  EXPECT_EQ(dst->data[0], 1);
  EXPECT_EQ(dst->data[dst->stride + 3], 9);

  TestImage yuv(8, 8, AAI_FORMAT_I420), part(4, 4, AAI_FORMAT_I420);
  for (int i = 0; i < 96; ++i) yuv->data[i] = static_cast<uint8_t>(i);
  // The origin is halved for chroma: luma starts at (2, 2), U and V at (1, 1). Entry 3 of the
  // 2-wide V output is its pixel (1, 1) and comes from source (2, 2).
  ASSERT_EQ(aai_image_crop_clamped(part.get(), yuv.get(), {2, 2}, {4, 4}), 0);
  EXPECT_EQ(part->data[0], yuv->data[2 * 8 + 2]);
  EXPECT_EQ(part->u_data[0], yuv->u_data[1 * 4 + 1]);
  EXPECT_EQ(part->v_data[3], yuv->v_data[2 * 4 + 2]);
}

TEST(AaiCrop, RefusesShapesThatWouldOverrunBuffers) {
  TestImage gray(8, 8, AAI_FORMAT_GRAY), bgr(4, 4, AAI_FORMAT_BGR), yuv(8, 8, AAI_FORMAT_I420),
      packed(8, 8, AAI_FORMAT_YUV420_A), packed_out(4, 4, AAI_FORMAT_YUV420_A),
      rgba(4, 4, AAI_FORMAT_4CH_A), rgba_src(8, 8, AAI_FORMAT_4CH_A);
  EXPECT_EQ(aai_image_crop_clamped(bgr.get(), gray.get(), {0, 0}, {4, 4}), 1);   // channels
  EXPECT_EQ(aai_image_crop_clamped(gray.get(), gray.get(), {0, 0}, {4, 4}), 1);  // size
  EXPECT_EQ(aai_image_crop_clamped(bgr.get(), yuv.get(), {0, 0}, {4, 4}), 1);    // one planar
  EXPECT_EQ(aai_image_crop_clamped(packed_out.get(), packed.get(), {0, 0}, {4, 4}), 1);
  // Formats and sizes agree here, so the refusal is 4, for an unsupported format, and not 1.
  EXPECT_EQ(aai_image_crop_clamped(rgba.get(), rgba_src.get(), {0, 0}, {4, 4}), 4);
}

}  // namespace

namespace {

// Outside callers reach the exported resizers with sizes of their own. Buffers are exact, so
// the address sanitizer sees any write or read past them.
TEST(AaiResize, ExportedEntryPointsStayInsideExactBuffers) {
  const struct {
    int sw, sh, dw, dh, channels;
  } cases[] = {
      {1, 1, 1, 1, 1}, {1, 1, 64, 3, 3}, {64, 3, 1, 1, 3},   {1, 50, 7, 1, 1}, {7, 1, 1, 50, 4},
      {2, 2, 1, 1, 3}, {3, 3, 1, 1, 1},  {1000, 2, 3, 1, 1}, {5, 7, 2, 3, 2},  {4, 4, 2, 2, 4},
  };
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                    << " channels " << c.channels);
    std::vector<uint8_t> src(static_cast<size_t>(c.sw) * c.sh * c.channels);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * c.channels);
    // Strides equal the row width, so the last row ends with the vector and no padding can hide a
    // stray access.
    const int ss = c.sw * c.channels, ds = c.dw * c.channels;
    EXPECT_EQ(fast_bilinear_resizer(dst.data(), c.dw, c.dh, ds, c.channels, src.data(), c.sw, c.sh,
                                    ss, 0),
              0);
    if (c.channels == 1) {
      EXPECT_EQ(gray_image_resizer_bilinear(dst.data(), c.dw, c.dh, ds, src.data(), c.sw, c.sh, ss),
                0);
      std::vector<uint8_t> flat(src);  // a constant picture stays constant
      std::fill(flat.begin(), flat.end(), uint8_t{77});
      ASSERT_EQ(
          gray_image_resizer_bilinear(dst.data(), c.dw, c.dh, ds, flat.data(), c.sw, c.sh, ss), 0);
      // Interpolation weights must add up to one; a sum that lost a fraction would turn 77 into
      // 76.
      for (uint8_t v : dst) EXPECT_EQ(v, 77);
    }
    // Twice the size in both directions is enough and need not be exact: 5x7 to 2x3 is accepted
    // since 5 >= 4 and 7 >= 6, while 1x50 to 7x1 gives 1 because the width grows.
    const bool halvable = c.sw >= 2 * c.dw && c.sh >= 2 * c.dh;
    EXPECT_EQ(resizer2_linear(dst.data(), c.dw, c.dh, ds, src.data(), c.sw, c.sh, ss, c.channels),
              halvable ? 0 : 1);
    if (c.channels == 1 || c.channels == 3) {
      EXPECT_EQ(
          aai_resize_nearest(dst.data(), c.dw, c.dh, ds, src.data(), c.sw, c.sh, ss, c.channels),
          0);
    }
  }
  uint8_t byte = 0;
  // Zero or negative sizes, zero channels and a null source must each be answered with 1; the
  // buffers hold a single byte, so there is no room for any fallback size.
  EXPECT_EQ(fast_bilinear_resizer(&byte, 0, 1, 1, 1, &byte, 1, 1, 1, 0), 1);
  EXPECT_EQ(fast_bilinear_resizer(&byte, 1, 1, 1, 0, &byte, 1, 1, 1, 0), 1);
  EXPECT_EQ(gray_image_resizer_bilinear(&byte, 1, -1, 1, &byte, 1, 1, 1), 1);
  EXPECT_EQ(resizer2_linear(&byte, 1, 1, 1, nullptr, 2, 2, 2, 1), 1);
}

}  // namespace
