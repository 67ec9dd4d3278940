#include "h264/common/mc_kernels.h"

#include <cstring>

#include "h264/common/sample.h"

namespace h264 {
namespace {

constexpr int kLargestBlock = 16;
constexpr int kWidestHalfPelBlock = kLargestBlock + 1;
// The six taps reach two samples back and three ahead.
constexpr int kTapsBefore = 2;
constexpr int kExtraTaps = 5;

template <typename T>
int SixTap(const T* p, int step) {
  return p[-2 * step] + p[3 * step] - 5 * (p[-step] + p[2 * step]) + 20 * (p[0] + p[step]);
}

uint8_t RoundHalfSample(int tap_sum) { return ClipSample((tap_sum + 16) >> 5); }

// `sums` receives the vertical tap sums of the columns -2 to width + 2.
void CentreRow(const uint8_t* src, int stride, uint8_t* dst, int width, int16_t* sums) {
  for (int i = 0; i < width + kExtraTaps; ++i) {
    sums[i] = static_cast<int16_t>(SixTap(src + i - kTapsBefore, stride));
  }
  for (int x = 0; x < width; ++x) {
    dst[x] = ClipSample((SixTap(sums + kTapsBefore + x, 1) + 512) >> 10);
  }
}

void FilterBlock(const uint8_t* src, int src_stride, int tap_step, uint8_t* dst, int dst_stride,
                 int width, int height) {
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    for (int x = 0; x < width; ++x) dst[x] = RoundHalfSample(SixTap(src + x, tap_step));
  }
}

void McCopy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
              int height) {
  for (int y = 0; y < height; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, width);
}

void McHalfPelHor_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                    int height) {
  FilterBlock(src, src_stride, 1, dst, dst_stride, width, height);
}

void McHalfPelVer_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                    int height) {
  FilterBlock(src, src_stride, src_stride, dst, dst_stride, width, height);
}

void McHalfPelCenter_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                       int height) {
  int16_t sums[kWidestHalfPelBlock + kExtraTaps];
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    CentreRow(src, src_stride, dst, width, sums);
  }
}

void PixelAvg_c(uint8_t* dst, int dst_stride, const uint8_t* a, int a_stride, const uint8_t* b,
                int b_stride, int width, int height) {
  for (int y = 0; y < height; ++y, dst += dst_stride, a += a_stride, b += b_stride) {
    for (int x = 0; x < width; ++x) dst[x] = AverageSamples(a[x], b[x]);
  }
}

void McLuma_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int mv_x, int mv_y,
              int width, int height) {
  constexpr HalfPelFunc kPlaneFilters[kHalfPelPlaneCount] = {McCopy_c, McHalfPelHor_c,
                                                             McHalfPelVer_c, McHalfPelCenter_c};
  const int dx = mv_x & 3;
  const int dy = mv_y & 3;
  kPlaneFilters[kFirstPlaneOfFraction[4 * dy + dx]](src + (dy == 3 ? src_stride : 0), src_stride,
                                                    dst, dst_stride, width, height);
  if (((dx | dy) & 1) == 0) return;
  uint8_t second[kLargestBlock * kLargestBlock];
  kPlaneFilters[kSecondPlaneOfFraction[4 * dy + dx]](src + (dx == 3), src_stride, second,
                                                     kLargestBlock, width, height);
  PixelAvg_c(dst, dst_stride, dst, dst_stride, second, kLargestBlock, width, height);
}

void McChroma_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int mv_x,
                int mv_y, int width, int height) {
  const int dx = mv_x & 7;
  const int dy = mv_y & 7;
  if ((dx | dy) == 0) return McCopy_c(src, src_stride, dst, dst_stride, width, height);
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    const uint8_t* below = src + src_stride;
    for (int x = 0; x < width; ++x) {
      const int upper = (8 - dx) * src[x] + dx * src[x + 1];
      const int lower = (8 - dx) * below[x] + dx * below[x + 1];
      dst[x] = static_cast<uint8_t>(((8 - dy) * upper + dy * lower + 32) >> 6);
    }
  }
}

void McHalfPelPlanes_c(uint8_t* horizontal, uint8_t* vertical, uint8_t* centre, const uint8_t* src,
                       int stride, int width, int height, int16_t* scratch) {
  for (int y = 0; y < height; ++y) {
    const int row = y * stride;
    CentreRow(src + row, stride, centre + row, width, scratch);
    for (int i = 0; i < width + kExtraTaps; ++i) {
      vertical[row + i - kTapsBefore] = RoundHalfSample(scratch[i]);
    }
    McHalfPelHor_c(src + row, stride, horizontal + row, stride, width, 1);
  }
}

const uint8_t* McLumaRefFromPlanes_c(uint8_t* dst, int* dst_stride, const uint8_t* const* planes,
                                     int plane_stride, int mv_x, int mv_y, int width, int height) {
  const int dx = mv_x & 3;
  const int dy = mv_y & 3;
  const int offset = (mv_x >> 2) + (mv_y >> 2) * plane_stride;
  const uint8_t* first =
      planes[kFirstPlaneOfFraction[4 * dy + dx]] + offset + (dy == 3 ? plane_stride : 0);
  if (((dx | dy) & 1) == 0) {
    *dst_stride = plane_stride;
    return first;
  }
  const uint8_t* second = planes[kSecondPlaneOfFraction[4 * dy + dx]] + offset + (dx == 3);
  PixelAvg_c(dst, *dst_stride, first, plane_stride, second, plane_stride, width, height);
  return dst;
}

void McLumaFromPlanes_c(uint8_t* dst, int dst_stride, const uint8_t* const* planes,
                        int plane_stride, int mv_x, int mv_y, int width, int height) {
  int stride = dst_stride;
  const uint8_t* prediction =
      McLumaRefFromPlanes_c(dst, &stride, planes, plane_stride, mv_x, mv_y, width, height);
  if (prediction != dst) McCopy_c(prediction, stride, dst, dst_stride, width, height);
}

}  // namespace

void InitMcKernels(SZuziMcKernels& table) {
  table.pfHalfPelHorizontal = McHalfPelHor_c;
  table.pfHalfPelVertical = McHalfPelVer_c;
  table.pfHalfPelCentre = McHalfPelCenter_c;
  table.pfChromaCompensate = McChroma_c;
  table.pfLumaCompensate = McLuma_c;
  table.pfAverageBlocks = PixelAvg_c;
  table.pfBuildHalfPelPlanes = McHalfPelPlanes_c;
  table.pfLumaPredFromPlanes = McLumaFromPlanes_c;
  table.pfLumaRefFromPlanes = McLumaRefFromPlanes_c;
}

}  // namespace h264
