/*
 * Runs the blur, erosion and dilation of mask filters on small buffers and compares them with
 * OpenCV or with values worked out by hand. Random inputs come from generators with fixed seeds,
 * so a failure repeats on the next run. The blur tests mostly go through one helper that works in
 * place on packed bytes, while the float and padded forms call the filter directly. Outputs that
 * must stay untouched are filled with a known value first.
 */
#include "inference/segmentation/mask_filters.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "inference/segmentation/results.h"
#include "nexo/effects/air_segmentation.h"

namespace air {
namespace {

// OpenCV's worker pool races inside its own threading library; the judges run serially.
const auto kSerialOpenCv = [] {
  cv::setNumThreads(0);
  return 0;
}();

// Source and destination are the same buffer, so each test that calls this also needs the filter
// to work in place. The 0 before the kernel size selects byte elements, where the float test
// passes 1.
int Blur(std::vector<uint8_t>& image, int width, int height, float sigma, int kernel_size) {
  return gaussianBlur(image.data(), width, height, width, 1, image.data(), sigma, width, height,
                      width, 1, 0, kernel_size);
}

TEST(GaussianBlur, ThreeTapsOfAnImpulse) {
  std::vector<uint8_t> row = {0, 0, 255, 0, 0};
  ASSERT_EQ(Blur(row, 5, 1, 1.0f, 3), kImageOk);  // one row: the vertical pass keeps it
  // The weights at sigma 1 are 70, 116 and 70 in 256ths. 255 x 70 / 256 is 69.7 and 255 x 116 /
  // 256 is 115.5, so the results are rounded, not cut.
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 70, 116, 70, 0}));
}

TEST(GaussianBlur, StaysWithinTwoLevelsOfOpenCvAndWorksInPlace) {
  std::mt19937 random(4);
  const int width = 37, height = 23;
  std::vector<uint8_t> image(width * height);
  for (uint8_t& v : image) v = static_cast<uint8_t>(random());
  // The Mat borrows the vector's memory without a copy, so the vector must outlive it and keep its
  // size.
  const cv::Mat source(height, width, CV_8UC1, image.data());
  cv::Mat expected;
  cv::GaussianBlur(source, expected, cv::Size(3, 3), 1.0, 1.0, cv::BORDER_REFLECT_101);
  std::vector<uint8_t> separate(image.size());
  ASSERT_EQ(gaussianBlur(image.data(), width, height, width, 1, separate.data(), 1.0f, width,
                         height, width, 1, 0, 3),
            kImageOk);
  std::vector<uint8_t> in_place = image;
  ASSERT_EQ(Blur(in_place, width, height, 1.0f, 3), kImageOk);
  EXPECT_EQ(in_place, separate);
  for (int i = 0; i < width * height; ++i) {
    // Byte weights are rounded to 256ths, so a small difference from OpenCV is expected here; the
    // float test below allows only 1e-5.
    ASSERT_NEAR(separate[i], expected.data[i], 2) << i;
  }
}

TEST(GaussianBlur, FloatElementsFollowOpenCv) {
  std::mt19937 random(5);
  const int width = 19, height = 11, channels = 2;
  std::vector<float> image(width * height * channels);
  for (float& v : image) v = std::uniform_real_distribution<float>(0, 1)(random);
  const cv::Mat source(height, width, CV_32FC2, image.data());
  cv::Mat expected;
  cv::GaussianBlur(source, expected, cv::Size(9, 9), 2.0, 2.0, cv::BORDER_REFLECT_101);
  std::vector<float> out(image.size());
  // Row lengths are in bytes, not elements: 19 pixels x 2 channels x 4 bytes a float is 152.
  const int row = width * channels * 4;
  ASSERT_EQ(gaussianBlur(image.data(), width, height, row, channels, out.data(), 2.0f, width,
                         height, row, channels, 1, 9),
            kImageOk);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected.ptr<float>()[i], 1e-5);
}

TEST(GaussianBlur, SaturatesWhereTheByteWeightsExceedOne) {
  std::vector<uint8_t> white(25, 255);  // 5 taps at sigma 1 weigh 257 / 256
  ASSERT_EQ(Blur(white, 5, 5, 1.0f, 5), kImageOk);
  // 255 x 257 / 256 rounds to 256, which would wrap to 0 in a byte without the clamp.
  for (uint8_t v : white) EXPECT_EQ(v, 255);
}

TEST(GaussianBlur, RefusesBadArguments) {
  std::vector<uint8_t> image(16, 1);
  EXPECT_EQ(Blur(image, 4, 4, 0.0f, 3), kImageBadArguments);
  EXPECT_EQ(Blur(image, 4, 4, 100.0f, 3), kImageKernelTooLarge);
  // The destination is 3 rows high and the source 4; the two sizes have to agree.
  EXPECT_EQ(gaussianBlur(image.data(), 4, 4, 4, 1, image.data(), 1.0f, 4, 3, 4, 1, 0, 3),
            kImageBadArguments);
  EXPECT_EQ(gaussianBlur(nullptr, 4, 4, 4, 1, image.data(), 1.0f, 4, 4, 4, 1, 0, 3),
            kImageBadArguments);
  // The image is also the destination of the calls above, so its unchanged ones show that a
  // refused call writes nothing.
  EXPECT_EQ(image, std::vector<uint8_t>(16, 1));
}

// Erosion and dilation with window 5 are 9 x 9 minimum and maximum filters on binary masks.
TEST(MaskMorphology, EqualsOpenCvOnBinaryMasks) {
  std::mt19937 random(6);
  const int width = 41, height = 29;
  // Of 1189 pixels, about 2 are on at 0.002 and about 24 are off at 0.98. The extremes matter: at
  // 0.5 nearly every 9 x 9 window holds both values, and the filters give almost constant images.
  for (double density : {0.002, 0.02, 0.5, 0.98}) {
    SCOPED_TRACE(density);
    std::vector<uint8_t> mask(width * height);
    std::bernoulli_distribution on(density);
    for (uint8_t& v : mask) v = on(random) ? 255 : 0;
    const cv::Mat source(height, width, CV_8UC1, mask.data());
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9));
    cv::Mat eroded, dilated;
    // By default OpenCV lets pixels beyond the border have no say in a minimum or maximum, so the
    // filters must shrink their window at the edges in the same way.
    cv::erode(source, eroded, element);
    cv::dilate(source, dilated, element);
    std::vector<uint8_t> ours(mask.size());
    myenrode(mask.data(), ours.data(), width, height, 5);
    EXPECT_EQ(ours, std::vector<uint8_t>(eroded.data, eroded.data + eroded.total()));
    mydilate(mask.data(), ours.data(), width, height, 5);
    EXPECT_EQ(ours, std::vector<uint8_t>(dilated.data, dilated.data + dilated.total()));
  }
}

TEST(MaskMorphology, KeepsValuesOutOfReachAndCopiesForLargeWindows) {
  std::vector<uint8_t> mask(20 * 20, 128);
  mask[0] = 0;
  std::vector<uint8_t> out(mask.size());
  myenrode(mask.data(), out.data(), 20, 20, 5);
  EXPECT_EQ(out[4 * 20 + 4], 0);                // within reach of the 0
  EXPECT_EQ(out[5 * 20 + 5], 128);              // out of reach
  myenrode(mask.data(), out.data(), 20, 4, 5);  // window taller than the image
  // The neighbour at index 0 is 0, so an erosion would give 0 here, as the first call did. 128
  // shows that the source was copied.
  EXPECT_EQ(out[1], 128);
}

// A null buffer or an empty side does nothing, as the other C entry points refuse them. Before, a
// null source crashed the caller in its copy.
TEST(MaskMorphology, NullBuffersAndEmptySidesDoNothing) {
  const std::vector<uint8_t> mask(8 * 8, 255);
  std::vector<uint8_t> out(mask.size(), 7);
  // Both filters share one signature, so a single loop over their addresses covers them.
  for (auto* filter : {&myenrode, &mydilate}) {
    filter(nullptr, out.data(), 8, 8, 2);
    filter(mask.data(), nullptr, 8, 8, 2);
    filter(mask.data(), out.data(), 0, 8, 2);
    filter(mask.data(), out.data(), 8, -1, 2);
  }
  // The mask holds 255, so either a copy or a filtered result would have replaced the 7s.
  EXPECT_EQ(out, std::vector<uint8_t>(mask.size(), 7));
}

}  // namespace
}  // namespace air
