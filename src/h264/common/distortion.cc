/*
 * Measures the difference between blocks or pictures as sums of absolute or squared differences,
 * and as PSNR. The block kernels are built from two primitives, ZuziBlockSad and SquaredError, and
 * the split and multi-candidate forms only choose positions and the order of results.
 * InitDistortionKernels puts them into the table, one instantiation per block size for the SAD
 * families.
 */
#include "h264/common/distortion.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace h264 {
namespace {

// A squared difference is at most 65025, so the 32-bit sum holds for up to 33025 samples.
int32_t SquaredError(const uint8_t* a, const uint8_t* b, int count) {
  int32_t sum = 0;
  for (int x = 0; x < count; ++x) sum += (a[x] - b[x]) * (a[x] - b[x]);
  return sum;
}

int32_t ZuziBlockSsd4x4(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  int32_t sum = 0;
  for (int y = 0; y < 4; ++y) sum += SquaredError(a + y * a_stride, b + y * b_stride, 4);
  return sum;
}

template <int kWidth, int kHeight>
void ZuziBlockSsdSplit(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                       int32_t* ssds) {
  for (int y = 0; y < kHeight; y += 4) {
    for (int x = 0; x < kWidth; x += 4) {
      *ssds++ = ZuziBlockSsd4x4(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
    }
  }
}

void ZuziBlockSsdSplit16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                            int32_t* ssds) {
  // Going through 8x8 areas first gives quad order: the 4x4 block at x = 8, y = 0 lands in
  // ssds[4], where plain raster order would put it in ssds[2].
  for (int y = 0; y < 16; y += 8) {
    for (int x = 0; x < 16; x += 8, ssds += 4) {
      ZuziBlockSsdSplit<8, 8>(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride, ssds);
    }
  }
}

void ZuziBlockSadQuarters16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                               int32_t* sads) {
  for (int y = 0; y < 16; y += 8) {
    for (int x = 0; x < 16; x += 8) {
      *sads++ = ZuziBlockSad<8, 8>(a + y * a_stride + x, a_stride, b + y * b_stride + x, b_stride);
    }
  }
}

template <int kWidth, int kHeight>
void ZuziNeighbourSad(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                      int32_t* sads) {
  // The list order is the output order. `b` needs a readable sample beyond the block on all four
  // sides.
  for (const int offset : {-b_stride, b_stride, -1, 1}) {
    *sads++ = ZuziBlockSad<kWidth, kHeight>(a, a_stride, b + offset, b_stride);
  }
}

template <int kWidth, int kHeight>
void ZuziCandidateSadX3(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                        const uint8_t* ref2, int ref_stride, int32_t* sads) {
  // Writes three values and leaves the fourth entry untouched.
  for (const uint8_t* ref : {ref0, ref1, ref2}) {
    *sads++ = ZuziBlockSad<kWidth, kHeight>(src, kPackedSourceStride, ref, ref_stride);
  }
}

template <int kWidth, int kHeight>
void ZuziCandidateSadX4(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                        const uint8_t* ref2, const uint8_t* ref3, int ref_stride, int32_t* sads) {
  ZuziCandidateSadX3<kWidth, kHeight>(src, ref0, ref1, ref2, ref_stride, sads);
  sads[3] = ZuziBlockSad<kWidth, kHeight>(src, kPackedSourceStride, ref3, ref_stride);
}

}  // namespace

float ZuziPicturePsnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width,
                      int height) {
  constexpr float kPsnrOfEqualPictures = 99.99f;
  constexpr double kPeakSquared = 255.0 * 255.0;
  constexpr double kDecibelsPerNeper = 4.3429448190325175;
  constexpr int kLongestRun = 16384;  // Its squared error still fits 32 bits.
  if (!a || !b) return -1.0f;
  int64_t error = 0;
  for (int y = 0; y < height; ++y, a += a_stride, b += b_stride) {
    // Long rows are cut so that each partial sum fits 32 bits before it joins the 64-bit total. A
    // width of 20000 is measured as runs of 16384 and 3616.
    for (int x = 0; x < width; x += kLongestRun) {
      error += SquaredError(a + x, b + x, std::min(width - x, kLongestRun));
    }
  }
  // Also catches a width or height of zero, and keeps the division below from dividing by zero.
  if (error == 0) return kPsnrOfEqualPictures;
  // The constant is 10 / ln 10, which turns a natural logarithm into decibels. Multiplying the
  // width by a double first keeps the sample count out of integer arithmetic. A mean squared error
  // of 1 gives about 48.13.
  return static_cast<float>(std::log(height * (width * kPeakSquared) / error) * kDecibelsPerNeper);
}

void InitDistortionKernels(SZuziFuncPtrList& table) {
  // The template arguments and `size` arrive together from ForEachBlockSize, which keeps each
  // instantiation in the slot of its own dimensions.
  ForEachBlockSize([&]<int kWidth, int kHeight>(BlockSize size) {
    table.pfBlockSad[size] = ZuziBlockSad<kWidth, kHeight>;
    table.pfBlockSadCross[size] = ZuziNeighbourSad<kWidth, kHeight>;
    table.pfBlockSadThree[size] = ZuziCandidateSadX3<kWidth, kHeight>;
    table.pfBlockSadFour[size] = ZuziCandidateSadX4<kWidth, kHeight>;
  });
  table.pfSad16x16By8x8 = ZuziBlockSadQuarters16x16;
  table.pfSsd4x4 = ZuziBlockSsd4x4;
  table.pfSsd16x16By4x4 = ZuziBlockSsdSplit16x16;
  // These write one value per 4x4 block: four for 8x8, two each for 8x4 and 4x8.
  table.pfSsd8x8By4x4 = ZuziBlockSsdSplit<8, 8>;
  table.pfSsd8x4By4x4 = ZuziBlockSsdSplit<8, 4>;
  table.pfSsd4x8By4x4 = ZuziBlockSsdSplit<4, 8>;
}

}  // namespace h264
