/*
 * Tests the detector helpers for prior boxes, box decoding, non-maximum suppression, and image
 * copying, padding and conversion. Decoding and suppression run on random boxes from fixed seeds
 * and are compared with an encoding or a plain greedy loop written here; the other tests use small
 * inputs with results worked out by hand. Images are owned by smart pointers, while tensors are
 * destroyed explicitly. Several checks demand exact floats or equal bytes, so the order of
 * arithmetic matters in both the helpers and the references.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "inference/aai/model/aai_detector_utils.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/tensor.h"

namespace {

struct ImageDeleter {
  // The destroy function takes the address of a pointer, so it is given the address of this local
  // copy.
  void operator()(aai_matrix* m) const { aai_matrix_destroy(&m); }
};
using ImagePtr = std::unique_ptr<aai_matrix, ImageDeleter>;

ImagePtr Image(int width, int height, int format, uint8_t fill) {
  ImagePtr image(aai_image_create(width, height, format));
  // An I420 image holds a full luma plane and two quarter-size chroma planes, one and a half times
  // the luma bytes. At a stride of 8 and height 6 that is 72 bytes.
  const size_t bytes = format == AAI_FORMAT_I420 ? image->stride * height * 3 / 2
                                                 : image->stride * static_cast<size_t>(height);
  std::memset(image->data, fill, bytes);
  return image;
}

TEST(AaiPriorBoxes, CountsAndFirstRecordOfEachPreset) {
  const struct {
    int a, b, rotated;
    int count;
  } cases[] = {{96, 128, 0, 708},
               {120, 160, 0, 1118},
               {240, 320, 0, 4420},
               {120, 160, 1, 1118},
               {77, 99, 0, 708}};
  // The 77 x 99 case matches none of the other sizes and expects the same count as 96 x 128.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "x" << c.b << " rotated " << c.rotated);
    aai_tensor* priors = aai_create_prior_boxes(c.a, c.b, c.rotated);
    ASSERT_NE(priors, nullptr);
    EXPECT_EQ(priors->ndims, 2);
    EXPECT_EQ(priors->dims[0], 4);
    EXPECT_EQ(priors->dims[1], c.count);
    const float* p = static_cast<const float*>(priors->data);
    // Records are centre x, centre y, width and height as fractions of the input, so each value
    // must lie between 0 and 1.
    for (int64_t i = 0; i < priors->count; ++i) {
      ASSERT_GE(p[i], 0.0f);
      ASSERT_LE(p[i], 1.0f);
    }
    if (c.a == 120 && !c.rotated) {
      // The first centre lies half a cell into a grid of 20 columns and 15 rows: 0.5 / 20 = 0.025.
      // Its box is 10 pixels in size, so the width is 10 / 160 = 0.0625.
      EXPECT_FLOAT_EQ(p[0], 0.025f);
      EXPECT_FLOAT_EQ(p[1], 0.5f / 15.0f);
      EXPECT_FLOAT_EQ(p[2], 0.0625f);
      EXPECT_FLOAT_EQ(p[3], 10.0f / 120.0f);
      // The last box of scale 3 (256 on a 160 x 120 input) clamps to 1.
      EXPECT_EQ(p[4 * (c.count - 1) + 2], 1.0f);
      EXPECT_EQ(p[4 * (c.count - 1) + 3], 1.0f);
    }
    if (c.a == 120 && c.rotated) {
      // Scale 3 keeps its strides: scale_x = 120 / (160 / 3) = 2.25 over its 2 columns.
      const float* first_of_scale3 = p + 4 * (1118 - 3 * 2 * 3);
      // The last scale has 3 rows, 2 columns and 3 boxes per cell, so it starts at record 1118 -
      // 18 = 1100. The expected centre is about 0.222, not the 0.25 that two equal columns would
      // give.
      EXPECT_FLOAT_EQ(first_of_scale3[0], 0.5f / 2.25f);
    }
    aai_tensor_destroy(&priors);
  }
}

TEST(AaiPriorBoxes, DecodingInvertsTheEncodingAndCornersFollow) {
  std::mt19937 rng(4);
  // Staying clear of zero keeps the divisions by prior size and the logarithms below finite.
  std::uniform_real_distribution<float> unit(0.05f, 0.95f);
  const int n = 50;
  std::vector<float> priors(4 * n);
  std::vector<float> boxes(4 * n);
  std::vector<float> regression(4 * n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) {
      priors[4 * i + k] = unit(rng);
      boxes[4 * i + k] = unit(rng);
    }
    // The encoding that the decoder undoes.
    regression[4 * i] = (boxes[4 * i] - priors[4 * i]) / priors[4 * i + 2] / 0.1f;
    regression[4 * i + 1] = (boxes[4 * i + 1] - priors[4 * i + 1]) / priors[4 * i + 3] / 0.1f;
    // Sizes are encoded as log ratios: a width of 0.4 on a prior of 0.2 gives ln 2 / 0.2, about
    // 3.466, and decoding returns exp(3.466 * 0.2) * 0.2 = 0.4.
    regression[4 * i + 2] = std::log(boxes[4 * i + 2] / priors[4 * i + 2]) / 0.2f;
    regression[4 * i + 3] = std::log(boxes[4 * i + 3] / priors[4 * i + 3]) / 0.2f;
  }
  // Input and output are the same buffer, so this also requires the decoder to work in place.
  aai_decode_prior_boxes(regression.data(), regression.data(), priors.data(), n, 0.1f, 0.2f);
  for (int i = 0; i < 4 * n; ++i) ASSERT_NEAR(regression[i], boxes[i], 1e-5) << i;
  aai_boxes_center_to_corner(regression.data(), n);
  for (int i = 0; i < n; ++i) {
    // After the conversion a record holds left, top, right and bottom; one left and one bottom
    // edge are checked here.
    EXPECT_NEAR(regression[4 * i], boxes[4 * i] - boxes[4 * i + 2] / 2, 1e-5);
    EXPECT_NEAR(regression[4 * i + 3], boxes[4 * i + 1] + boxes[4 * i + 3] / 2, 1e-5);
  }
}

// Negative extents clamp to 0, so an inverted box has no area, and the small constant prevents 0 /
// 0. SmallCases uses this result as an exact threshold, so even regrouping the sums could change
// its outcome.
float PlainIou(const aai_scored_box& a, const aai_scored_box& b) {
  auto area = [](const aai_scored_box& x) {
    return std::max(0.0f, x.y2 - x.y1) * std::max(0.0f, x.x2 - x.x1);
  };
  const float inter = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1)) *
                      std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  return inter / (((area(b) + area(a)) - inter) + 0.00001f);
}

TEST(AaiNms, EqualsAPlainGreedySuppression) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 0.8f);
  std::uniform_real_distribution<float> size(0.05f, 0.3f);
  std::uniform_real_distribution<float> score(0.0f, 1.0f);
  for (int round = 0; round < 5; ++round) {
    std::vector<aai_scored_box> boxes(256);
    for (auto& b : boxes) {
      b.x1 = pos(rng);
      b.y1 = pos(rng);
      b.x2 = b.x1 + size(rng);
      b.y2 = b.y1 + size(rng);
      b.score = score(rng);
    }
    // The plain version: highest score first, keep a box unless it overlaps a kept one.
    std::vector<aai_scored_box> sorted = boxes;
    // Ties would stay in input order here, whereas aai_nms_boxes puts them in reverse, so the
    // comparison relies on the random scores being distinct.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::vector<aai_scored_box> expected;
    for (const auto& b : sorted) {
      const bool overlaps = std::any_of(expected.begin(), expected.end(),
                                        [&](const auto& k) { return !(0.3f >= PlainIou(k, b)); });
      if (!overlaps) expected.push_back(b);
    }
    std::vector<aai_scored_box> kept(boxes.size());
    const int32_t count = aai_nms_boxes(kept.data(), boxes.data(), 256, 0.3f);
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    // Makes sure the random boxes really overlapped; without any suppression the comparison would
    // prove little.
    EXPECT_LT(count, 256);
    for (int i = 0; i < count; ++i) {
      // Kept boxes must be unchanged copies of the input, in descending score order.
      ASSERT_EQ(std::memcmp(&kept[i], &expected[i], sizeof kept[i]), 0) << i;
    }
  }
}

TEST(AaiNms, SmallCases) {
  const aai_scored_box a{0.1f, 0.1f, 0.5f, 0.5f, 0.9f};
  aai_scored_box out[8];
  EXPECT_EQ(aai_nms_boxes(out, &a, 0, 0.3f), 0);
  ASSERT_EQ(aai_nms_boxes(out, &a, 1, 0.3f), 1);
  EXPECT_EQ(std::memcmp(&out[0], &a, sizeof a), 0);
  const aai_scored_box twins[] = {a, a};
  // Identical boxes score 0.16 / 0.16001, just under 1 and far above the threshold, so one is
  // dropped.
  EXPECT_EQ(aai_nms_boxes(out, twins, 2, 0.3f), 1);
  // Equal scores end in reverse input order; inverted boxes suppress nothing.
  const aai_scored_box tied[] = {{0.0f, 0.0f, 0.1f, 0.1f, 0.5f},
                                 {0.5f, 0.5f, 0.6f, 0.6f, 0.5f},
                                 {0.9f, 0.9f, 0.8f, 0.8f, 0.5f}};
  ASSERT_EQ(aai_nms_boxes(out, tied, 3, 0.3f), 3);
  EXPECT_EQ(out[0].x1, 0.9f);
  EXPECT_EQ(out[2].x1, 0.0f);
  // An IoU equal to the threshold keeps the box.
  const aai_scored_box pair[] = {{0.0f, 0.0f, 1.0f, 1.0f, 0.9f}, {0.0f, 0.0f, 1.0f, 0.5f, 0.8f}};
  // The intersection is 0.5 and the union 1, so the overlap is about 0.499995. Used as the
  // threshold it keeps both boxes; one float step lower drops the second.
  const float iou = PlainIou(pair[0], pair[1]);
  EXPECT_EQ(aai_nms_boxes(out, pair, 2, iou), 2);
  EXPECT_EQ(aai_nms_boxes(out, pair, 2, std::nextafter(iou, 0.0f)), 1);
}

TEST(AaiImages, CopyRegionChecksFormatsAndBounds) {
  ImagePtr bgr_src = Image(8, 6, AAI_FORMAT_BGR, 200);
  ImagePtr bgr_dst = Image(8, 6, AAI_FORMAT_BGR, 7);
  ImagePtr yuv_src = Image(8, 6, AAI_FORMAT_I420, 90);
  ImagePtr yuv_dst = Image(8, 6, AAI_FORMAT_I420, 7);
  const aai_point2i zero{0, 0};
  // Formats 0 and 5 both report three channels; only one of them being YUV is refused.
  EXPECT_EQ(aai_image_copy_region(bgr_dst.get(), zero, yuv_src.get(), zero, {4, 4}), 1);
  EXPECT_EQ(aai_image_copy_region(yuv_dst.get(), zero, bgr_src.get(), zero, {4, 4}), 1);
  // Refusals by size: 9 columns exceed the source's 8, an origin of 5 plus 4 columns exceeds the
  // destination's 8, and an empty region is not accepted.
  EXPECT_EQ(aai_image_copy_region(bgr_dst.get(), zero, bgr_src.get(), zero, {9, 4}), 1);
  EXPECT_EQ(aai_image_copy_region(bgr_dst.get(), {5, 0}, bgr_src.get(), zero, {4, 4}), 1);
  EXPECT_EQ(aai_image_copy_region(bgr_dst.get(), zero, bgr_src.get(), zero, {0, 4}), 1);

  ASSERT_EQ(aai_image_copy_region(bgr_dst.get(), {2, 1}, bgr_src.get(), {1, 2}, {3, 2}), 0);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 24; ++x) {
      // Three pixels from column 2 cover bytes 6 to 14 at 3 bytes each. Everything outside must be
      // 0 rather than the initial 7, because the copy clears the destination first.
      const bool inside = y >= 1 && y < 3 && x >= 6 && x < 15;
      ASSERT_EQ(bgr_dst->data[y * bgr_dst->stride + x], inside ? 200 : 0) << x << "," << y;
    }
  }
  // A negative x origin copies nothing, luma or chroma, and leaves the cleared planes.
  ASSERT_EQ(aai_image_copy_region(yuv_dst.get(), {-2, 0}, yuv_src.get(), zero, {4, 4}), 0);
  EXPECT_EQ(yuv_dst->data[0], 0);
  // Cleared chroma is 128, the neutral value, so cleared areas are black rather than tinted.
  EXPECT_EQ(yuv_dst->u_data[0], 128);
  EXPECT_EQ(yuv_dst->v_data[yuv_dst->v_stride * 2], 128);
  ASSERT_EQ(aai_image_copy_region(yuv_dst.get(), {2, 2}, yuv_src.get(), zero, {4, 4}), 0);
  EXPECT_EQ(yuv_dst->data[2 * yuv_dst->stride + 2], 90);
  // Chroma has half the resolution, so luma position (2, 2) lands at chroma (1, 1).
  EXPECT_EQ(yuv_dst->u_data[yuv_dst->u_stride + 1], 90);
  EXPECT_EQ(yuv_dst->u_data[0], 128);
}

TEST(AaiImages, PadToAspectCentresTheSource) {
  // The ratio is height over width. 120 x 120 at 0.75 needs a width of 160, so 20 columns go on
  // each side; at width 119 the odd 41st column goes right. 120 x 60 needs a height of 90, so 15
  // rows go above and below.
  const struct {
    int width, height;
    float ratio;
    int top, bottom, left, right;
  } cases[] = {{160, 120, 0.75f, 0, 0, 0, 0},
               {120, 120, 0.75f, 0, 0, 20, 20},
               {119, 120, 0.75f, 0, 0, 20, 21},
               {120, 60, 0.75f, 15, 15, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    for (int format : {AAI_FORMAT_BGR, AAI_FORMAT_I420}) {
      ImagePtr image = Image(c.width, c.height, format, 255);
      int32_t top, bottom, left, right;
      ImagePtr padded(aai_image_pad_to_aspect(&top, &bottom, &left, &right, image.get(), c.ratio));
      ASSERT_NE(padded, nullptr);
      EXPECT_EQ(top, c.top);
      EXPECT_EQ(bottom, c.bottom);
      EXPECT_EQ(left, c.left);
      EXPECT_EQ(right, c.right);
      EXPECT_EQ(padded->cols, c.width + c.left + c.right);
      EXPECT_EQ(padded->rows, c.height + c.top + c.bottom);
      const int pixel = format == AAI_FORMAT_I420 ? 1 : 3;
      const uint8_t* row = padded->data + static_cast<size_t>(c.top) * padded->stride;
      EXPECT_EQ(row[0], c.left > 0 ? 0 : 255);
      EXPECT_EQ(row[c.left * pixel], 255);
      // One padded chroma column covers two luma columns, so narrower padding has none to check.
      if (format == AAI_FORMAT_I420 && c.left > 1) {
        EXPECT_EQ(padded->u_data[0], 128);
      }
    }
  }
  ImagePtr gray = Image(8, 8, AAI_FORMAT_GRAY, 1);
  int32_t t, b, l, r;
  EXPECT_EQ(aai_image_pad_to_aspect(&t, &b, &l, &r, gray.get(), 0.75f), nullptr);
  ImagePtr bgr = Image(8, 8, AAI_FORMAT_BGR, 1);
  EXPECT_EQ(aai_image_pad_to_aspect(&t, &b, &l, &r, bgr.get(), 0.0f), nullptr);
  // Such a tiny ratio asks for a width of 8 / 1e-9, or 8e9 columns, more than a 32-bit size can
  // hold.
  EXPECT_EQ(aai_image_pad_to_aspect(&t, &b, &l, &r, bgr.get(), 1e-9f), nullptr);
}

TEST(AaiImages, PlanarConversionsMapBytesThroughTheirTables) {
  ImagePtr image = Image(2, 1, AAI_FORMAT_BGR, 0);
  const uint8_t pixels[] = {0, 128, 255, 1, 2, 3};
  std::memcpy(image->data, pixels, sizeof pixels);
  const int32_t dims[3] = {2, 1, 3};
  aai_tensor* t = aai_tensor_create(3, dims, 6);
  const float* v = static_cast<const float*>(t->data);
  aai_image_to_planar_unit(t, image.get());
  // Each plane holds two values, so v[0], v[2] and v[4] are the first pixel's three channels and
  // v[1] is the second pixel's first. The bytes are divided by 255: 128 gives about 0.50196.
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[2], 0.5019608f);
  EXPECT_EQ(v[4], 1.0f);
  EXPECT_EQ(v[1], 0.0039216f);
  aai_image_to_planar_signed_swap_rb(t, image.get());
  // The signed mapping is (byte - 127.5) / 128, so 255 becomes 0.99609375 and 0 its negative.
  EXPECT_EQ(v[0], 0.99609375f);  // plane 0 takes the third byte
  EXPECT_EQ(v[4], -0.99609375f);
  EXPECT_EQ(v[2], (128 - 127.5f) / 128);
  // A tensor too small for the image is left alone.
  const int32_t small_dims[3] = {2, 1, 2};
  aai_tensor* small = aai_tensor_create(3, small_dims, 6);
  std::memset(small->data, 0, small->byte_len);
  aai_image_to_planar_unit(small, image.get());
  // The tensor has room for 4 values but the image needs 6. A partial conversion would have put
  // the second pixel's middle byte, 2, at this index.
  EXPECT_EQ(static_cast<const float*>(small->data)[3], 0.0f);
  aai_tensor_destroy(&small);
  aai_tensor_destroy(&t);
  uint8_t rgb[6];
  const uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(aai_image_rgba_to_rgb(rgb, rgba, 2, 1), 0);
  // The fourth byte of each pixel is dropped, so the second pixel starts with 5 right after 3.
  EXPECT_EQ(rgb[3], 5);
  EXPECT_EQ(rgb[5], 7);
}

}  // namespace
