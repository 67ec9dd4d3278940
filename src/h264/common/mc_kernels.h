// Motion compensation: the table of interpolation kernels and their portable members.
//
// No kernel clips coordinates. The luma filters need two samples left of and above a block and
// three right of and below it, chroma needs one right and below, and vector members may read up to
// kKernelReadSlack bytes further along a row. Every member writes exactly width x height samples.
#pragma once

#include <cstdint>

namespace h264 {

// The bytes that must be readable after the last row of a picture, border included.
inline constexpr int kKernelReadSlack = 32;

// Indices of the four planes of a reference picture with precomputed half samples.
enum HalfPelPlane : int {
  kPlaneFull = 0,
  kPlaneHorizontal = 1,
  kPlaneVertical = 2,
  kPlaneCentre = 3,
  kHalfPelPlaneCount = 4,
};

// A quarter sample is the mean of two planes, or the first plane alone when both fractions are
// even. The first is read one row lower at the vertical fraction 3, the second one column further
// right at the horizontal fraction 3. Indexed by 4 * vertical fraction + horizontal fraction.
inline constexpr uint8_t kFirstPlaneOfFraction[16] = {0, 1, 1, 1, 0, 1, 1, 1,
                                                      2, 3, 3, 3, 0, 1, 1, 1};
inline constexpr uint8_t kSecondPlaneOfFraction[16] = {0, 0, 1, 0, 2, 2, 3, 2,
                                                       2, 2, 3, 2, 2, 2, 3, 2};

// Width 4 to 17, height 1 to 17. dst[y][x] lies half a sample right of, below, or right of and
// below src[y][x].
using HalfPelFunc = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                             int width, int height);

// `src` is at the vector's whole-sample position: only the fraction of the vector is read.
// Luma blocks are 4, 8 or 16 samples wide and high, chroma blocks 2, 4 or 8.
using CompensateFunc = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                                int mv_x, int mv_y, int width, int height);

// dst = (a + b + 1) >> 1. Width 4 or more.
using AverageFunc = void (*)(uint8_t* dst, int dst_stride, const uint8_t* a, int a_stride,
                             const uint8_t* b, int b_stride, int width, int height);

// The three half-sample planes of a rectangle at least 16 wide. The vertical plane is also written
// two columns left and three right of it. `scratch` holds width + 5 values.
using HalfPelPlanesFunc = void (*)(uint8_t* horizontal, uint8_t* vertical, uint8_t* centre,
                                   const uint8_t* src, int stride, int width, int height,
                                   int16_t* scratch);

// `planes` point at the block's own position in the four planes, and the whole vector is applied.
// Width 4, 8, 12, 16 or 20; any height.
using PredFromPlanesFunc = void (*)(uint8_t* dst, int dst_stride, const uint8_t* const* planes,
                                    int plane_stride, int mv_x, int mv_y, int width, int height);

// The same, but where one plane already holds the prediction it is not copied: the result then
// points into that plane and `*dst_stride` becomes `plane_stride`. Otherwise the result is `dst`.
using RefFromPlanesFunc = const uint8_t* (*)(uint8_t* dst, int* dst_stride,
                                             const uint8_t* const* planes, int plane_stride,
                                             int mv_x, int mv_y, int width, int height);

struct SZuziMcKernels {
  HalfPelFunc pfHalfPelHorizontal = nullptr;
  HalfPelFunc pfHalfPelVertical = nullptr;
  HalfPelFunc pfHalfPelCentre = nullptr;
  CompensateFunc pfChromaCompensate = nullptr;  // Eighth samples.
  CompensateFunc pfLumaCompensate = nullptr;    // Quarter samples.
  AverageFunc pfAverageBlocks = nullptr;
  HalfPelPlanesFunc pfBuildHalfPelPlanes = nullptr;
  PredFromPlanesFunc pfLumaPredFromPlanes = nullptr;
  RefFromPlanesFunc pfLumaRefFromPlanes = nullptr;
};

// Installs the portable members.
void InitMcKernels(SZuziMcKernels& table);

}  // namespace h264
