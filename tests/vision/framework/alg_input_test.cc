/*
 * Runs input records through EnsureRgb on pictures small enough to work out by hand and compares
 * the bytes that come out. The four-byte tests build their source with QuadPicture, wrap it in a
 * raw input or a pixel buffer, convert it and hand GetData to ExpectRgbPicture. The YUV test takes
 * the same path, with Bt601 as its reference and ExpectYuvPicture as the check. The other tests
 * cover the upright size, which needs no pixels, and inputs whose conversion has to be refused.
 */
#include "vision/framework/alg_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace bellis::algorithm {
namespace {

// The sides swap when the two angles lie an odd number of quarter turns apart: 180 against 90
// turns 30 x 20 into 20 x 30, 180 against 0 does not. Negative angles and those past a full turn
// follow the same rule (450 acts as 90), and 45, which is no quarter turn, swaps nothing.
TEST(AlgInputData, UprightSizeExchangesSidesForQuarterTurnsBetweenTheAngles) {
  const struct {
    int input, output;
    bool exchanged;
  } cases[] = {{0, 0, false},  {90, 0, true},   {90, 90, false}, {270, 0, true}, {180, 90, true},
               {0, 270, true}, {180, 0, false}, {-90, 0, true},  {450, 0, true}, {45, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " " << c.output);
    AlgInputData input(nullptr, {30, 20, 7}, 4, 0, c.input, 0, c.output, 0, 0);
    // The 7 passed as third field of the size must not come back out.
    EXPECT_EQ(input.GetSize().third, 0);
    const SSize upright = input.GetUprightSize();
    EXPECT_EQ(upright.width, c.exchanged ? 20 : 30);
    EXPECT_EQ(upright.height, c.exchanged ? 30 : 20);
  }
}

// A 3 x 2 picture of distinct colours, four bytes a pixel in `order` (indices of R, G, B, A),
// rows padded to `stride`.
std::vector<uint8_t> QuadPicture(const int order[4], int stride) {
  // The filler 0xEE is 238, a level no pixel has, so a conversion that strays into the padding
  // shows in the result.
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * 2, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // x + 3 * y numbers the pixels 0 to 5, and the three channels keep to separate ranges (10 to
      // 15, 100 to 105, 200 to 205). The last pixel, for example, is (15, 105, 205), so both a
      // misplaced pixel and a swapped channel are caught.
      const uint8_t rgba[4] = {static_cast<uint8_t>(10 + x + 3 * y),
                               static_cast<uint8_t>(100 + x + 3 * y),
                               static_cast<uint8_t>(200 + x + 3 * y), 255};
      for (int c = 0; c < 4; ++c) bytes[y * stride + x * 4 + order[c]] = rgba[c];
    }
  }
  return bytes;
}

void ExpectRgbPicture(const uint8_t* rgb) {
  // Reads 18 bytes without gaps; i equals the x + 3 * y of QuadPicture, so padding left between
  // the rows would shift the pixels from 3 on.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rgb[3 * i], 10 + i);
    EXPECT_EQ(rgb[3 * i + 1], 100 + i);
    EXPECT_EQ(rgb[3 * i + 2], 200 + i);
  }
}

TEST(AlgInputData, FourBytePixelsBecomePackedRgb) {
  const int rgba_order[4] = {0, 1, 2, 3};
  const int bgra_order[4] = {2, 1, 0, 3};
  const struct {
    PixelFormat format;
    const int* order;
    int stride;
  } cases[] = {{PixelFormat::kRgba8, rgba_order, 0},
               {PixelFormat::kRgba8, rgba_order, 16},
               {PixelFormat::kBgra8, bgra_order, 0},
               {PixelFormat::kBgra8, bgra_order, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.format) << " " << c.stride);
    // Stride 0 tells the input that rows are tightly packed, which for three pixels means 12
    // bytes; the strides 16 and 20 leave 4 and 8 bytes of padding.
    const std::vector<uint8_t> bytes = QuadPicture(c.order, c.stride > 0 ? c.stride : 12);
    AlgInputData input(bytes.data(), {3, 2, 0}, static_cast<uint8_t>(c.format),
                       static_cast<uint16_t>(c.stride), 0, 0, 0, 0, 0);
    // Until the conversion the record hands out the caller's own pointer, so `bytes` has to stay
    // alive that long.
    EXPECT_EQ(input.GetData(), bytes.data());
    ASSERT_TRUE(input.EnsureRgb());
    ASSERT_TRUE(input.EnsureRgb());  // Once only.
    // Format and stride must change along with the data: packed rows are 9 bytes long, and a
    // stride of 20 left over would put the second row beyond the 18 bytes there are.
    EXPECT_EQ(input.GetPixelFormat(), 4);
    EXPECT_EQ(input.GetStride(), 0);
    ExpectRgbPicture(input.GetData());
  }
}

TEST(AlgInputData, PixelBuffersWithPaddedRowsBecomePackedRgb) {
  const int bgra_order[4] = {2, 1, 0, 3};
  const int rgba_order[4] = {0, 1, 2, 3};
  // In std::pair the arrays decay to pointers, so both must outlive the loop.
  for (const auto& [format, order] : {std::pair{platform::PixelFormat::kBgra, bgra_order},
                                      std::pair{platform::PixelFormat::kRgba, rgba_order}}) {
    auto buffer = platform::PixelBuffer::Create(format, 3, 2);
    ASSERT_NE(buffer, nullptr);
    ASSERT_GT(buffer->stride(0), 12);  // Rows start on 64-byte boundaries.
    const std::vector<uint8_t> bytes = QuadPicture(order, buffer->stride(0));
    // The source was laid out with the buffer's own stride, so a single copy puts both rows in
    // place.
    std::memcpy(buffer->data(0), bytes.data(), bytes.size());
    buffer->set_exposure(platform::Exposure{400, 2.5f});
    AlgInputDataPixelBuffer input(buffer, 90, 0, kFlipAxisVertical);
    EXPECT_EQ(input.GetSize().width, 3);
    EXPECT_EQ(input.GetInputAngle(), 90);
    EXPECT_EQ(input.GetBaseInputAngle(), 90);
    EXPECT_EQ(input.GetFlipAxis(), kFlipAxisVertical);
    EXPECT_EQ(input.GetExifPresent(), 1u);
    EXPECT_EQ(input.GetIsoSpeed(), 400);
    EXPECT_EQ(input.GetBrightness(), 2.5f);
    ASSERT_TRUE(input.EnsureRgb());
    ExpectRgbPicture(input.GetData());
  }
}

struct Rgb {
  double r, g, b;
};

// Gives unrounded values that may leave 0 to 255; the caller clamps them. For the upper half (90,
// 100, 180) video range yields about (169, 55, 30) and full range about (163, 62, 40).
Rgb Bt601(int y, int u, int v, bool full_range) {
  if (full_range) {
    return {y + 1.402 * (v - 128), y - 0.344136 * (u - 128) - 0.714136 * (v - 128),
            y + 1.772 * (u - 128)};
  }
  const double l = 1.164383 * (y - 16);
  return {l + 1.596027 * (v - 128), l - 0.391762 * (u - 128) - 0.812968 * (v - 128),
          l + 2.017232 * (u - 128)};
}

// A 4 x 4 picture whose upper and lower halves differ in luma and chroma, so that a swap of U and
// V, of the planes or of the rows shows.
constexpr int kLuma[2] = {90, 170};
constexpr int kU[2] = {100, 160};
constexpr int kV[2] = {180, 110};

void ExpectYuvPicture(const uint8_t* rgb, bool full_range) {
  for (int y = 0; y < 4; ++y) {
    const Rgb want = Bt601(kLuma[y / 2], kU[y / 2], kV[y / 2], full_range);
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const uint8_t* p = rgb + (y * 4 + x) * 3;
      // A tolerance of 2 allows for rounding in the conversion but stays below the gap between the
      // two ranges, which is about 6 in the red of the upper half.
      EXPECT_NEAR(p[0], std::clamp(want.r, 0.0, 255.0), 2.0);
      EXPECT_NEAR(p[1], std::clamp(want.g, 0.0, 255.0), 2.0);
      EXPECT_NEAR(p[2], std::clamp(want.b, 0.0, 255.0), 2.0);
    }
  }
}

TEST(AlgInputData, YuvPicturesBecomeRgbByTheBt601Formula) {
  // One block: 16 luma bytes, then 2 x 2 chroma samples (planar, or interleaved pairs).
  for (const auto format : {PixelFormat::kI420, PixelFormat::kNv12, PixelFormat::kNv21}) {
    SCOPED_TRACE(static_cast<int>(format));
    std::vector<uint8_t> block;
    for (int y = 0; y < 4; ++y) block.insert(block.end(), 4, kLuma[y / 2]);
    if (format == PixelFormat::kI420) {
      // Each entry names the half a sample belongs to: one chroma row serves two luma rows, so the
      // first two samples take the values of half 0.
      for (int half : {0, 0, 1, 1}) block.push_back(kU[half]);
      for (int half : {0, 0, 1, 1}) block.push_back(kV[half]);
    } else {
      for (int half : {0, 0, 1, 1}) {
        const bool nv12 = format == PixelFormat::kNv12;
        block.push_back(nv12 ? kU[half] : kV[half]);
        block.push_back(nv12 ? kV[half] : kU[half]);
      }
    }
    AlgInputData input(block.data(), {4, 4, 0}, static_cast<uint8_t>(format), 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(input.EnsureRgb());
    ExpectYuvPicture(input.GetData(), false);
  }
  for (const auto format : {platform::PixelFormat::kNv12VideoRange,
                            platform::PixelFormat::kNv12FullRange, platform::PixelFormat::kI420}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto buffer = platform::PixelBuffer::Create(format, 4, 4);
    ASSERT_NE(buffer, nullptr);
    // Rows are addressed through the stride, as the buffer may pad them beyond the 4 pixels.
    for (int y = 0; y < 4; ++y)
      std::memset(buffer->data(0) + y * buffer->stride(0), kLuma[y / 2], 4);
    for (int row = 0; row < 2; ++row) {
      for (int x = 0; x < 2; ++x) {
        if (format == platform::PixelFormat::kI420) {
          buffer->data(1)[row * buffer->stride(1) + x] = kU[row];
          buffer->data(2)[row * buffer->stride(2) + x] = kV[row];
        } else {
          buffer->data(1)[row * buffer->stride(1) + 2 * x] = kU[row];
          buffer->data(1)[row * buffer->stride(1) + 2 * x + 1] = kV[row];
        }
      }
    }
    AlgInputDataPixelBuffer input(buffer, 0, 0, 0);
    ASSERT_TRUE(input.EnsureRgb());
    // Among these buffers just kNv12FullRange is expected to follow the full-range formula; I420
    // counts as video range, like the raw blocks above.
    ExpectYuvPicture(input.GetData(), format == platform::PixelFormat::kNv12FullRange);
  }
}

TEST(AlgInputData, UnknownFormatsAndMissingPixelsStayAsTheyAre) {
  const uint8_t grey[4] = {1, 2, 3, 4};
  AlgInputData mask(grey, {2, 2, 0}, static_cast<uint8_t>(PixelFormat::kR8), 0, 0, 0, 0, 0, 0);
  EXPECT_FALSE(mask.EnsureRgb());
  EXPECT_EQ(mask.GetPixelFormat(), static_cast<uint8_t>(PixelFormat::kR8));
  EXPECT_EQ(mask.GetData(), grey);
  AlgInputData empty(nullptr, {2, 2, 0}, static_cast<uint8_t>(PixelFormat::kBgra8), 0, 0, 0, 0, 0,
                     0);
  EXPECT_FALSE(empty.EnsureRgb());
  // Pixels are present here, but a width of 0 leaves nothing to convert, and that too is reported
  // as a failure.
  AlgInputData zero(grey, {0, 2, 0}, static_cast<uint8_t>(PixelFormat::kBgra8), 0, 0, 0, 0, 0, 0);
  EXPECT_FALSE(zero.EnsureRgb());
  AlgInputDataPixelBuffer none(nullptr, 0, 0, 0);
  EXPECT_FALSE(none.EnsureRgb());
  EXPECT_EQ(none.GetData(), nullptr);
}

}  // namespace
}  // namespace bellis::algorithm
