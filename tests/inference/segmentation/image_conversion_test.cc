/*
 * Checks the picture conversions against judges that work independently or are simple enough to
 * follow by hand: OpenCV for turns, a double-precision formula for bilinear resizing, and tiny
 * arrays with known results for sampling. Turning is checked first on interleaved pixels, and
 * rotatePixels then serves as the judge for each plane of a YUV frame. Random pictures come from
 * fixed seeds, so a failure repeats. The refusal tests tell a missing picture, kImageNoImage, from
 * unusable sizes, channels or angles, kImageBadArguments, and check in places that the outputs
 * stay as they were.
 */
#include "inference/segmentation/image_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "inference/segmentation/results.h"

namespace air {
namespace {

// OpenCV's worker pool races inside its own threading library; the judges run serially.
const auto kSerialOpenCv = [] {
  // The call is made while the constant is initialised, so no test has to remember it; the
  // returned 0 merely gives the constant a value.
  cv::setNumThreads(0);
  return 0;
}();

// Packed rows with interleaved channels. The standard fixes the sequence of mt19937, so one seed
// gives the same bytes on every platform.
std::vector<uint8_t> RandomImage(int width, int height, int channels, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(static_cast<size_t>(width) * height * channels);
  for (uint8_t& value : image) value = static_cast<uint8_t>(random());
  return image;
}

TEST(RotatePixels, MatchesOpenCvForEveryQuarterTurn) {
  // Unequal sides make a result with width and height mixed up fail.
  const int width = 7, height = 4, channels = 3;
  const std::vector<uint8_t> source = RandomImage(width, height, channels, 1);
  // The matrix neither copies nor owns the bytes, so the vector must outlive it. The cast is there
  // only because the constructor takes a non-const pointer; the pixels are just read.
  const cv::Mat reference_source(height, width, CV_8UC3, const_cast<uint8_t*>(source.data()));
  const struct {
    int rotation;
    int flip;  // the cv::rotate code, or -1 for none
  } cases[] = {{0, -1},
               {90, cv::ROTATE_90_CLOCKWISE},
               {180, cv::ROTATE_180},
               {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    std::vector<uint8_t> rotated(source.size());
    int out_width = 0, out_height = 0;
    ASSERT_EQ(rotatePixels(source.data(), width, height, channels, c.rotation, rotated.data(),
                           &out_width, &out_height),
              kImageOk);
    // The copy is the expected picture for rotation 0. For 180 the size stays the same and OpenCV
    // writes into the existing buffer, so sharing the source's memory instead of cloning would
    // overwrite the source.
    cv::Mat expected = reference_source.clone();
    if (c.flip >= 0) cv::rotate(reference_source, expected, c.flip);
    ASSERT_EQ(out_width, expected.cols);
    ASSERT_EQ(out_height, expected.rows);
    EXPECT_EQ(std::vector<uint8_t>(expected.data, expected.data + expected.total() * 3), rotated);
  }
}

TEST(RotatePixels, QuarterTurnReadsTheFirstColumnUpwards) {
  // The rows 1 2 3 4 and 5 6 7 8 become 5 1, 6 2, 7 3 and 8 4: the first column, read from the
  // bottom up, is the new first row.
  const uint8_t source[] = {1, 2, 3, 4, 5, 6, 7, 8};  // 4 x 2, one channel
  uint8_t rotated[8] = {};
  int w = 0, h = 0;
  ASSERT_EQ(rotatePixels(source, 4, 2, 1, 90, rotated, &w, &h), kImageOk);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(rotated[0], 5);  // source (0, 1)
  EXPECT_EQ(rotated[1], 1);  // source (0, 0)
}

TEST(RotatePixels, RefusesBadArgumentsAndIgnoresOtherAngles) {
  uint8_t pixel[3] = {9, 9, 9};
  uint8_t out[3] = {7, 7, 7};
  int w = -5, h = -5;
  EXPECT_EQ(rotatePixels(nullptr, 1, 1, 3, 0, out, &w, &h), kImageNoImage);
  EXPECT_EQ(rotatePixels(pixel, 0, 1, 3, 0, out, &w, &h), kImageBadArguments);
  EXPECT_EQ(rotatePixels(pixel, 1, -1, 3, 0, out, &w, &h), kImageBadArguments);
  // An angle that is no quarter turn reports success yet writes neither pixels nor sizes, so a
  // caller cannot tell from the code that nothing was done. rotateYuvToI420 below refuses the same
  // angle.
  EXPECT_EQ(rotatePixels(pixel, 1, 1, 3, 45, out, &w, &h), kImageOk);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(w, -5);
  EXPECT_EQ(h, -5);
}

// A YUV frame of odd sides, with padded rows, as I420 and as NV12 (the same samples), turned by
// each quarter: every plane as rotatePixels turns it alone, the chroma planes at half of each
// turned side rounded up, packed without row gaps.
TEST(RotateYuvToI420, TurnsEachPlaneAsRotatePixelsDoes) {
  // Chroma sides are the halves rounded up: (7 + 1) / 2 = 4 and (5 + 1) / 2 = 3.
  const int width = 7, height = 5, cw = 4, ch = 3, pad = 3;
  const std::vector<uint8_t> y = RandomImage(width, height, 1, 2);
  const std::vector<uint8_t> u = RandomImage(cw, ch, 1, 3), v = RandomImage(cw, ch, 1, 4);
  // The planes with `pad` bytes after every row.
  const auto padded = [](const std::vector<uint8_t>& plane, int row, int rows, int step) {
    // The filler after each row would turn up in the output if a row's length were taken for its
    // stride.
    std::vector<uint8_t> out(static_cast<size_t>(row + step) * rows, 0xee);
    for (int r = 0; r < rows; ++r) std::copy_n(&plane[r * row], row, &out[r * (row + step)]);
    return out;
  };
  std::vector<uint8_t> uv(2 * u.size());
  // NV12 keeps both chroma planes in one, U before V in each pair.
  for (size_t i = 0; i < u.size(); ++i) uv[2 * i] = u[i], uv[2 * i + 1] = v[i];
  const std::vector<uint8_t> py = padded(y, width, height, pad), pu = padded(u, cw, ch, pad),
                             pv = padded(v, cw, ch, pad), puv = padded(uv, 2 * cw, ch, pad);
  // Both structures only point into the padded vectors. The strides count the padding: 10, 7 and 7
  // bytes here, 10 and 11 for NV12, whose third plane is null by design.
  YuvImage i420{
      {py.data(), pu.data(), pv.data()}, {width + pad, cw + pad, cw + pad}, width, height, false};
  YuvImage nv12{
      {py.data(), puv.data(), nullptr}, {width + pad, 2 * cw + pad, 0}, width, height, true};
  for (int rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    const auto turn = [rotation](const std::vector<uint8_t>& plane, int w, int h, int* tw,
                                 int* th) {
      std::vector<uint8_t> out(plane.size());
      EXPECT_EQ(rotatePixels(plane.data(), w, h, 1, rotation, out.data(), tw, th), kImageOk);
      return out;
    };
    int tw = 0, th = 0, tcw = 0, tch = 0;
    std::vector<uint8_t> expected = turn(y, width, height, &tw, &th);
    // Both chroma planes have the same sides, so the second call writes the same turned size
    // again.
    const std::vector<uint8_t> eu = turn(u, cw, ch, &tcw, &tch), ev = turn(v, cw, ch, &tcw, &tch);
    expected.insert(expected.end(), eu.begin(), eu.end());
    expected.insert(expected.end(), ev.begin(), ev.end());
    for (const YuvImage* source : {&i420, &nv12}) {
      SCOPED_TRACE(source->nv12 ? "NV12" : "I420");
      std::vector<uint8_t> planes;
      YuvImage turned;
      ASSERT_EQ(rotateYuvToI420(*source, rotation, planes, &turned), kImageOk);
      EXPECT_EQ(planes, expected);
      EXPECT_EQ(turned.width, tw);
      EXPECT_EQ(turned.height, th);
      // The result points into the planes vector, which must stay alive and unresized while it is
      // used. For 90 degrees Y is 5 x 7 and chroma 3 x 4, so U starts at byte 35 and V at 47.
      EXPECT_EQ(turned.planes[0], planes.data());
      EXPECT_EQ(turned.planes[1], planes.data() + tw * th);
      EXPECT_EQ(turned.planes[2], planes.data() + tw * th + tcw * tch);
      EXPECT_EQ(turned.strides[0], tw);
      EXPECT_EQ(turned.strides[1], tcw);
      EXPECT_EQ(turned.strides[2], tcw);
      EXPECT_FALSE(turned.nv12);
    }
  }
  std::vector<uint8_t> planes;
  YuvImage turned;
  EXPECT_EQ(rotateYuvToI420(i420, 45, planes, &turned), kImageBadArguments);
  YuvImage empty = i420;
  empty.height = 0;
  EXPECT_EQ(rotateYuvToI420(empty, 90, planes, &turned), kImageBadArguments);
  // A null third plane is an error only for I420; the NV12 frame above is accepted with one.
  YuvImage missing = i420;
  missing.planes[2] = nullptr;
  EXPECT_EQ(rotateYuvToI420(missing, 90, planes, &turned), kImageNoImage);
  // None of the three refusals has sized or filled the buffer.
  EXPECT_TRUE(planes.empty());
}

// The corner-aligned bilinear value of the definition, in double precision.
double AlignedBilinear(const std::vector<uint8_t>& source, int sw, int sh, int channels, int dw,
                       int dh, int x, int y, int c) {
  // Corners map to corners: from 7 columns to 16, x = 15 lands on 6 x 15 / 15 = 6, the last source
  // column. A single output column or row takes position 0, which also avoids dividing by zero.
  const double px = dw > 1 ? static_cast<double>(sw - 1) * x / (dw - 1) : 0;
  const double py = dh > 1 ? static_cast<double>(sh - 1) * y / (dh - 1) : 0;
  // Stopping at the last but one sample keeps its right and lower neighbours inside the picture;
  // the last column is then reached with a fraction of 1. The source must be at least 2 x 2.
  const int ix = std::min(static_cast<int>(px), sw - 2),
            iy = std::min(static_cast<int>(py), sh - 2);
  const double fx = px - ix, fy = py - iy;
  auto at = [&](int xx, int yy) { return source[(yy * sw + xx) * channels + c]; };
  const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
  const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
  return top + (bottom - top) * fy;
}

TEST(ResizeBilinear, FollowsTheCornerAlignedDefinition) {
  const struct {
    int sw, sh, dw, dh, channels;
  } cases[] = {{2, 2, 3, 3, 1}, {7, 5, 16, 9, 3}, {64, 48, 13, 11, 3}, {9, 9, 1, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    const std::vector<uint8_t> source = RandomImage(c.sw, c.sh, c.channels, 2);
    std::vector<float> floats(static_cast<size_t>(c.dw) * c.dh * c.channels);
    std::vector<uint8_t> bytes(floats.size());
    std::vector<float> reversed(floats.size());
    resizeBilinearToFloat(source.data(), floats.data(), c.sw, c.sh, c.dw, c.dh, c.channels, 0);
    resizeBilinearBytes(source.data(), bytes.data(), c.sw, c.sh, c.dw, c.dh, c.channels, 0);
    resizeBilinearToFloat(source.data(), reversed.data(), c.sw, c.sh, c.dw, c.dh, c.channels, 1);
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          const size_t at = (static_cast<size_t>(y) * c.dw + x) * c.channels;
          const double expected =
              AlignedBilinear(source, c.sw, c.sh, c.channels, c.dw, c.dh, x, y, ch);
          // The tolerance allows for the function working in single precision while the reference
          // uses double.
          ASSERT_NEAR(floats[at + ch], expected, 1e-3) << x << "," << y << "," << ch;
          // The last argument set to 1 reverses the channels within a pixel: with three, the first
          // and third change places.
          ASSERT_EQ(reversed[at + c.channels - 1 - ch], floats[at + ch]);
          // Bytes are the floats cut off, not rounded. They are compared with the float result and
          // not the reference, since a value beside a whole number could be cut to either side of
          // it.
          ASSERT_EQ(bytes[at + ch], static_cast<int>(floats[at + ch]));
        }
      }
    }
  }
}

TEST(ResizeBilinear, TwoByTwoPutsTheMeanInTheCentre) {
  const uint8_t source[] = {10, 20, 30, 41};
  uint8_t out[9] = {};
  resizeBilinearBytes(source, out, 2, 2, 3, 3, 1, 0);
  // Places 0, 2, 6 and 8 are the corners of the 3 x 3 result and must hold the source values
  // unchanged.
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[2], 20);
  EXPECT_EQ(out[6], 30);
  EXPECT_EQ(out[8], 41);
  EXPECT_EQ(out[4], 25);  // (10 + 20 + 30 + 41) / 4 = 25.25, truncated
}

TEST(SampleNearest, TakesCornerAlignedColumnsAndRows) {
  std::vector<uint8_t> source(8 * 5);
  // Each value is row x 8 + column, so a result names the pixel it came from: 36 is row 4, column
  // 4. The middle of three columns lies at 7 / 2 = 3.5 and is taken as 4.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  uint8_t three[3 * 2] = {};
  ASSERT_EQ(sampleNearest(source.data(), 8, 5, 1, three, 3, 2, 1), kImageOk);
  const uint8_t expected[] = {0, 4, 7, 32, 36, 39};  // columns 0, 4, 7 of rows 0 and 4
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), three));

  uint8_t column[5] = {};  // one column wide takes the last column; one row high the first row
  ASSERT_EQ(sampleNearest(source.data(), 8, 5, 1, column, 1, 5, 1), kImageOk);
  EXPECT_EQ(column[0], 7);
  EXPECT_EQ(column[4], 39);
  uint8_t row[3] = {};
  ASSERT_EQ(sampleNearest(source.data(), 8, 5, 1, row, 3, 1, 1), kImageOk);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[2], 7);
}

TEST(SampleGrayNearest, WeighsChannelsInSinglePrecision) {
  const struct {
    // Pure red gives 255 x 0.299 = 76.2 and pure blue 255 x 0.114 = 29.1, kept as 76 and 29. White
    // and mid grey must come back exactly, though the three weighted parts are added in floating
    // point.
    uint8_t r, g, b, grey;
  } cases[] = {{255, 255, 255, 255}, {128, 128, 128, 128}, {255, 0, 0, 76}, {0, 0, 255, 29}};
  for (const auto& c : cases) {
    const uint8_t pixel[3] = {c.r, c.g, c.b};
    uint8_t grey[2] = {0, 99};
    ASSERT_EQ(sampleGrayNearest(pixel, 1, 1, 3, grey, 1, 1, 1), kImageOk);
    EXPECT_EQ(grey[0], c.grey) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(grey[1], 99);
  }
  // A single pixel of six channels, of which the first three give the gray. Both output cells
  // sample it, so both are white; reading it as two pixels would make the second black.
  const uint8_t two[6] = {255, 255, 255, 0, 0, 0};
  uint8_t stepped[4] = {1, 1, 1, 1};  // step 2: every second byte
  ASSERT_EQ(sampleGrayNearest(two, 1, 1, 6, stepped, 2, 1, 2), kImageOk);
  EXPECT_EQ(stepped[0], 255);
  EXPECT_EQ(stepped[2], 255);
  EXPECT_EQ(stepped[1], 1);
}

TEST(SampleNearest, RefusesMismatchedChannelsAndNullImages) {
  uint8_t buffer[12] = {};
  // Four channels are refused for gray, where three and six are taken above. Plain sampling
  // refuses a source and a target that differ in channels.
  EXPECT_EQ(sampleGrayNearest(buffer, 1, 1, 4, buffer, 1, 1, 1), kImageBadArguments);
  EXPECT_EQ(sampleGrayNearest(nullptr, 1, 1, 3, buffer, 1, 1, 1), kImageNoImage);
  EXPECT_EQ(sampleNearest(buffer, 1, 1, 3, buffer + 3, 1, 1, 4), kImageBadArguments);
  EXPECT_EQ(sampleNearest(buffer, 1, 1, 3, nullptr, 1, 1, 3), kImageNoImage);
}

}  // namespace
}  // namespace air
