// Holds every vector kernel to its portable twin at each processor level this machine runs: bit for
// bit, except the sums that the levels with fused multiply-add round fewer times, which stay
// within a bound derived from the sum's length (see TwinCase). Inputs include NaN, infinities and
// values at the clamp bounds, so the operand order of min and max is held too (any NaN stands for
// any other). What each kernel computes is tested against naive loops in the kernel's own test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "inference/tavro/compute/kernel_test_support.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/math_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"

namespace Tavro {
namespace {

using kernel_testing::randomFloats;

// Random values with a few special ones strewn in.
std::vector<float> awkwardFloats(size_t n, uint32_t seed) {
  auto v = randomFloats(n, seed, -8.0f, 8.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            0.0f,
                            -0.0f,
                            6.0f,
                            100.0f,
                            -100.0f};
  for (size_t i = 0; i < n; i += 7) v[i] = specials[(i / 7) % std::size(specials)];
  return v;
}

// Random values with a special one (as awkwardFloats strews) every `every` values.
std::vector<float> sparselyAwkward(size_t n, uint32_t seed, size_t every) {
  auto v = randomFloats(n, seed, -8.0f, 8.0f);
  const auto specials = awkwardFloats(7 * (n / every + 1), seed);
  for (size_t i = 0; i < n; i += every) v[i] = specials[7 * (i / every)];
  return v;
}

// A case's outputs at each level beside the portable level's. A case whose outputs are sums of
// products has `sumLength` n, the count of terms of each sum, and `sumOfMagnitudes` M, the largest
// sum of their magnitudes its inputs allow. Where fused multiply-adds round each product and sum
// once, the portable twin rounds twice: each departs from the exact sum by at most 2n and n
// roundings of M, about 1.5 n FLT_EPSILON M together, so the levels with FMA hold such a case's
// outputs within 2 n FLT_EPSILON M of the twin's (an infinite or NaN output still exactly). The
// others, and every case at the levels without FMA, hold the twin's bits.
struct TwinCase {
  std::string name;
  std::function<std::vector<float>(const CoreFunctions&, const VectorKernels&)> run;
  size_t sumLength = 0;
  float sumOfMagnitudes = 0.0f;
};

bool fused(KernelLevel level) { return level >= KernelLevel::kAvx2Fma; }

std::vector<TwinCase> twinCases() {
  std::vector<TwinCase> cases;
  // The depthwise windows' sums: taps of inputs of at most 100 by weights in [-1, 1].
  constexpr size_t kThreeByThree = 9, kFiveByFive = 25;
  constexpr float kThreeByThreeMagnitudes = 9 * 100.0f, kFiveByFiveMagnitudes = 25 * 100.0f;
  const float relu6[4] = {1.0f, 1.0f, 0.0f, 6.0f};

  // Full panels and remainders (each width where the AVX member changes its tile), one to eleven
  // channel blocks, an A row longer than the panel, with and without bias and clamp.
  for (size_t eSize : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7},
                       size_t{8}, size_t{9}, size_t{13}, size_t{16}}) {
    for (size_t h : {size_t{3}, size_t{8}, size_t{9}, size_t{44}}) {
      for (int variant = 0; variant < 3; ++variant) {
        const bool clamp = variant == 1, withBias = variant != 2;
        cases.push_back(
            {"packedMatMul e" + std::to_string(eSize) + " h" + std::to_string(h) +
                 (clamp ? " relu6" : "") + (withBias ? "" : " no bias"),
             [=](const CoreFunctions& t, const VectorKernels&) {
               const size_t l = 11, blocks = (h + 3) / 4, extra = 3;
               const size_t aStride = withBias ? 16 : 19;
               const auto a = randomFloats(aStride * l, 1);
               const auto b = awkwardFloats(blocks * (4 * l + extra), 2);
               const auto bias = randomFloats(4 * blocks, 3);
               const size_t cStride = 4 * 20;
               std::vector<float> c(blocks * cStride, -7.0f);
               const size_t parameter[6] = {aStride * 4, l, h, cStride * 4, 0, extra * 4};
               const float* post = clamp ? relu6 : nullptr;
               const float* biasValues = withBias ? bias.data() : nullptr;
               if (eSize == 16 && aStride == 16) {
                 t.packedMatMul(c.data(), a.data(), b.data(), parameter, post, biasValues);
               } else {
                 t.packedMatMulRemain(c.data(), a.data(), b.data(), eSize, parameter, post,
                                      biasValues);
               }
               return c;
             },
             // l products of a in [-1, 1] and b of at most 100, and a bias in [-1, 1].
             12, 1.0f + 11 * 100.0f});
      }
    }
  }
  // Two whole panels side by side (the level's product of two panels where it has one, else each
  // panel's own), an even and an odd count of channel blocks, an empty reduction among them.
  for (size_t h : {size_t{3}, size_t{8}, size_t{9}, size_t{44}}) {
    for (size_t l : {size_t{0}, size_t{11}}) {
      for (int variant = 0; variant < 3; ++variant) {
        const bool clamp = variant == 1, withBias = variant != 2;
        cases.push_back(
            {"packedMatMulPair l" + std::to_string(l) + " h" + std::to_string(h) +
                 (clamp ? " relu6" : "") + (withBias ? "" : " no bias"),
             [=](const CoreFunctions& t, const VectorKernels&) {
               const size_t blocks = (h + 3) / 4, extra = 3, cStride = 4 * 34;
               const auto a = randomFloats(2 * 16 * l + 1, 4);
               const auto b = awkwardFloats(blocks * (4 * l + extra), 5);
               const auto bias = randomFloats(4 * blocks, 6);
               std::vector<float> c(blocks * cStride, -7.0f);
               const size_t parameter[6] = {32 * 4, l, h, cStride * 4, 0, extra * 4};
               const float* post = clamp ? relu6 : nullptr;
               const float* biasValues = withBias ? bias.data() : nullptr;
               const float* a1 = a.data() + 16 * l;
               if (t.packedMatMulPair != nullptr) {
                 t.packedMatMulPair(c.data(), a.data(), a1, b.data(), parameter, post, biasValues);
               } else {
                 t.packedMatMul(c.data(), a.data(), b.data(), parameter, post, biasValues);
                 t.packedMatMul(c.data() + 64, a1, b.data(), parameter, post, biasValues);
               }
               return c;
             },
             l + 1, 1.0f + static_cast<float>(l) * 100.0f});
      }
    }
  }
  for (bool transpose : {false, true}) {
    cases.push_back({std::string("matMulRowVector") + (transpose ? " transposed" : ""),
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const MatMulVectorParam p{1, 13, 10, 3, false, transpose};
                       const auto a = randomFloats(13, 4), b = awkwardFloats(130, 5);
                       const auto bias = randomFloats(12, 6);
                       std::vector<float> c(10, 0.0f);
                       for (size_t i = 0; i < 3; ++i) {
                         t.matMulRowVector(a.data(), b.data(), c.data(), bias.data(), &p, i);
                       }
                       return c;
                     }});
    cases.push_back({std::string("matMulColumnVector") + (transpose ? " transposed" : ""),
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const MatMulVectorParam p{11, 9, 1, 2, transpose, false};
                       const auto a = awkwardFloats(99, 7), b = randomFloats(9, 8);
                       const float bias = 0.25f;
                       std::vector<float> c(11, 0.0f);
                       for (size_t i = 0; i < 2; ++i) {
                         t.matMulColumnVector(a.data(), b.data(), c.data(), &bias, &p, i);
                       }
                       return c;
                     }});
  }
  // Segments of consecutive pixels (8 at once and single ones, whole channel blocks and partial
  // ones), and strided pixels.
  for (int32_t pixelStride : {1, 2}) {
    cases.push_back(
        {"packMatMulA pixel stride " + std::to_string(pixelStride),
         [=](const CoreFunctions& t, const VectorKernels&) {
           const int32_t planeStride = 40, l = 11;
           const auto first = awkwardFloats(3 * planeStride * 4, 13);
           const auto second = awkwardFloats(3 * planeStride * 4, 14);
           float* sources[4] = {const_cast<float*>(first.data()), const_cast<float*>(second.data()),
                                const_cast<float*>(first.data() + 4 * 3),
                                const_cast<float*>(second.data() + 4 * 5)};
           const int32_t info[4] = {4, planeStride, 16, pixelStride};
           // Partial last channel blocks of 3, 1 and 2 rows.
           const int32_t segments[16] = {11, l, 0, 0, 3, l, 11, 0, 16, 5, 0, l, 16, 2, 0, l + 5};
           std::vector<float> c(16 * (l + 7), -7.0f);
           t.packMatMulA(c.data(), sources, info, segments);
           return c;
         }});
  }
  // Rows of one to nine pixels: every tail of a register of two and of four pixels.
  for (size_t width = 1; width <= 9; ++width) {
    cases.push_back({"addBiasClamp " + std::to_string(width) + " wide",
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const auto a = awkwardFloats(3 * 40, 9), b = randomFloats(12, 10);
                       const float post[4] = {1.0f, 0.5f, -2.0f, 3.0f};
                       std::vector<float> c(3 * 40, 0.0f);
                       t.addBiasClamp(c.data(), a.data(), b.data(), width, 40, 40, 3, post);
                       return c;
                     }});
  }
  cases.push_back({"matrixAdd, matrixSub and blockProductC4",
                   [](const CoreFunctions& t, const VectorKernels& v) {
                     const auto a = awkwardFloats(4 * 32, 11), b = awkwardFloats(4 * 32, 12);
                     std::vector<float> c(3 * 4 * 32, 0.0f);
                     t.matrixAdd(c.data(), a.data(), b.data(), 7, 32, 32, 32, 4);
                     t.matrixSub(c.data() + 128, a.data(), b.data(), 7, 32, 32, 32, 4);
                     v.blockProductC4(c.data() + 256, a.data(), b.data(), 7, 32, 32, 32, 4);
                     return c;
                   }});
  cases.push_back({"strassenMerge", [](const CoreFunctions& t, const VectorKernels&) {
                     auto all = awkwardFloats(4 * 3 * 40 + 3 * 12, 13);
                     float* c = all.data();
                     t.strassenMerge(c, c + 120, c + 240, c + 360, c + 480, 40, 3, 3);
                     return all;
                   }});
  cases.push_back({"convDepthwiseUnit and convDepthwiseLine",
                   [](const CoreFunctions& t, const VectorKernels&) {
                     const auto src = awkwardFloats(4 * 12 * 12, 14);
                     const auto w = randomFloats(4 * 9, 15);
                     std::vector<float> out(4 + 4 * 4 * 16, 0.0f);
                     t.convDepthwiseUnit(out.data(), src.data(), w.data(), 3, 2, 12, 8, 48);
                     t.convDepthwiseLine(out.data() + 4, src.data(), w.data(), 4, 8, 3, 3, 4, 48, 4,
                                         96, 16);
                     return out;
                   },
                   kThreeByThree, kThreeByThreeMagnitudes});
  // Lines at strides 1, 2 and 3: at strides 1 and 2 groups of registers of two or four pixels
  // (eight and four of them at stride 1, six at stride 2) and every tail after them (whole
  // registers and a masked one), at stride 1 those narrower than eight registers two lines at a
  // time, with an odd last line; at stride 3 groups of 12 and every tail of eleven or fewer.
  const auto lineWidths = [] {
    std::vector<size_t> widths;
    for (size_t width = 1; width <= 50; ++width) widths.push_back(width);
    return widths;
  }();
  for (size_t width : lineWidths) {
    for (size_t stride : {size_t{1}, size_t{2}, size_t{3}}) {
      const bool strideThree = width <= 23 || width == 29;
      if (stride == 3 && !strideThree) continue;
      cases.push_back(
          {"convDepthwiseLine " + std::to_string(width) + " wide, stride " + std::to_string(stride),
           [=](const CoreFunctions& t, const VectorKernels&) {
             // Just the pixels the windows take, so that a read past them is out of bounds.
             const size_t iw = stride * (width - 1) + 3;
             const auto src = awkwardFloats(4 * iw * (2 * stride + 3), 42);
             const auto w = randomFloats(4 * 9, 43);
             std::vector<float> out(4 * width * 3 + 4, -7.0f);  // and a guard
             t.convDepthwiseLine(out.data(), src.data(), w.data(), width, 4 * stride, 3, 3, 4,
                                 4 * iw, 3, 4 * iw * stride, 4 * width);
             return out;
           },
           kThreeByThree, kThreeByThreeMagnitudes});
    }
  }
  // Whole small planes, 3 x 3 and 5 x 5 windows at stride one with their border: each width to
  // the widest any level takes (one to four registers a row, the last under a mask), a plane one
  // row high and one of nine (bands of every row count a level cuts, and the rows left after
  // them), two planes a call; then rows 3 to 6 of the second plane alone from its rows held from
  // row 1 on; and wider planes, which a level that takes them runs in strips (a strip's neighbours
  // inside the row, the last strip of one to four registers). A level takes the widths up to its
  // own widest, and the twin the others.
  std::vector<size_t> planeWidths;
  for (size_t width = 1; width <= 16; ++width) planeWidths.push_back(width);
  for (size_t width : {17, 19, 24, 28, 31, 32, 33, 45, 56}) planeWidths.push_back(width);
  for (size_t width : planeWidths) {
    for (size_t kernel : {size_t{3}, size_t{5}}) {
      for (size_t height : {size_t{1}, size_t{9}}) {
        cases.push_back(
            {"convDepthwisePlanes " + std::to_string(width) + " x " + std::to_string(height) +
                 ", " + std::to_string(kernel) + " x " + std::to_string(kernel),
             [=](const CoreFunctions& t, const VectorKernels&) {
               const CoreFunctions& f = width <= t.depthwisePlaneWidth
                                            ? t
                                            : kernel_testing::tableOf(KernelLevel::kPortable);
               const size_t plane = 4 * width * height;
               // Just the planes' pixels, so that a read past them is out of bounds.
               const auto src = awkwardFloats(2 * plane, 50);
               const auto w = randomFloats(2 * 4 * kernel * kernel, 51);
               std::vector<float> out(2 * plane, -7.0f);
               f.convDepthwisePlanes(out.data(), src.data(), w.data(), 2, width, height, kernel, 0,
                                     height, 0, plane, plane);
               if (height < 7) return out;
               const size_t row = 4 * width, first = 3, end = 7, from = 1, held = height - from;
               const std::vector<float> rows(src.begin() + plane + from * row,
                                             src.begin() + plane + (from + held) * row);
               std::vector<float> band((end - first) * row, -7.0f);
               f.convDepthwisePlanes(band.data(), rows.data(), w.data() + 4 * kernel * kernel, 1,
                                     width, height, kernel, first, end, from, 0, 0);
               out.insert(out.end(), band.begin(), band.end());
               return out;
             },
             kernel == 3 ? kThreeByThree : kFiveByFive,
             kernel == 3 ? kThreeByThreeMagnitudes : kFiveByFiveMagnitudes});
      }
    }
  }
  // Stride two with the window's rows apart (dilated) and a line of whole groups, whole registers
  // and a masked one.
  cases.push_back({"convDepthwiseLine 25 wide, stride 2, rows two apart",
                   [](const CoreFunctions& t, const VectorKernels&) {
                     const size_t width = 25, iw = 2 * width + 1;
                     const auto src = awkwardFloats(4 * iw * 7, 48);  // rows 0 .. 2 + 2 x 2
                     const auto w = randomFloats(4 * 9, 49);
                     std::vector<float> out(4 * width * 2);
                     t.convDepthwiseLine(out.data(), src.data(), w.data(), width, 8, 3, 3, 4,
                                         8 * iw, 2, 8 * iw, 4 * width);
                     return out;
                   },
                   kThreeByThree, kThreeByThreeMagnitudes});
  // A 5 x 5 window at stride two: lines narrower than 16 (six registers at a time, or a pixel a
  // register), every tail after one group of four registers of two or four pixels, and after two.
  for (size_t width = 1; width <= 40; ++width) {
    cases.push_back({"convDepthwiseLine 5 x 5, stride 2, " + std::to_string(width) + " wide",
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const size_t iw = 2 * width + 3;
                       const auto src = awkwardFloats(4 * iw * 7, 50);  // rows 0 .. 2 + 4
                       const auto w = randomFloats(4 * 25, 51);
                       std::vector<float> out(4 * width * 2);
                       t.convDepthwiseLine(out.data(), src.data(), w.data(), width, 8, 5, 5, 4,
                                           4 * iw, 2, 8 * iw, 4 * width);
                       return out;
                     },
                     kFiveByFive, kFiveByFiveMagnitudes});
  }
  // The same window over one to five output rows of lines narrower than 16 (on sixteen lanes each
  // input row split into its even and odd pixels once, two output rows at a time, then the odd
  // last one) and a few wider, with the window's first rows clipped as at the top and bottom
  // borders (fewer rows, from a later row of the weights). The input holds just the rows and
  // pixels the windows take.
  for (size_t width : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8}, size_t{12},
                       size_t{15}, size_t{16}, size_t{17}}) {
    for (size_t height : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      for (size_t fh : {size_t{1}, size_t{3}, size_t{5}}) {
        cases.push_back({"convDepthwiseLine 5 x " + std::to_string(fh) + ", stride 2, " +
                             std::to_string(width) + " wide, " + std::to_string(height) + " rows",
                         [=](const CoreFunctions& t, const VectorKernels&) {
                           const size_t iw = 2 * width + 3, rows = 2 * (height - 1) + fh;
                           const auto src = awkwardFloats(4 * iw * rows, 52);
                           const auto w = randomFloats(4 * 25, 53);
                           std::vector<float> out(4 * width * height + 4, -7.0f);  // and a guard
                           t.convDepthwiseLine(out.data(), src.data(), w.data() + 4 * 5 * (5 - fh),
                                               width, 8, 5, fh, 4, 4 * iw, height, 8 * iw,
                                               4 * width);
                           return out;
                         },
                         5 * fh, 5 * fh * 100.0f});
      }
    }
  }
  // A 5 x 5 window over a line of adjacent pixels: a column, lines narrower than eight registers
  // (two at a time, then the odd last one) and wider ones, with every tail after their groups.
  for (size_t width = 1; width <= 40; ++width) {
    cases.push_back({"convDepthwiseLine 5 x 5, " + std::to_string(width) + " wide",
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const size_t iw = width + 4;
                       const auto src = awkwardFloats(4 * iw * 7, 44);  // rows 0 .. 6
                       const auto w = randomFloats(4 * 25, 45);
                       std::vector<float> out(4 * width * 3);
                       t.convDepthwiseLine(out.data(), src.data(), w.data(), width, 4, 5, 5, 4,
                                           4 * iw, 3, 4 * iw, 4 * width);
                       return out;
                     },
                     kFiveByFive, kFiveByFiveMagnitudes});
  }
  cases.push_back({"deconvDepthwiseUnit and deconvDepthwiseLine",
                   [](const CoreFunctions& t, const VectorKernels&) {
                     const auto src = awkwardFloats(4 * 5, 16);
                     const auto w = randomFloats(4 * 9, 17);
                     auto out = randomFloats(4 * 14 * 14, 18);
                     t.deconvDepthwiseUnit(src.data(), out.data(), w.data(), 3, 3, 12, 4, 56);
                     t.deconvDepthwiseLine(src.data(), out.data() + 100, w.data(), 5, 8, 3, 3, 8,
                                           112);
                     return out;
                   }});
  // Planes of one to nine pixels: every tail of a register of two and of four pixels.
  for (size_t plane = 1; plane <= 9; ++plane) {
    // Rows of a deconvolution whose taps tile the output: one to nine input pixels two taps
    // across (every tail of a register of two and of four pixels), and one and three across.
    for (size_t kernelWidth : {size_t{1}, size_t{2}, size_t{3}}) {
      for (size_t width = 1; width <= 9; ++width) {
        if (kernelWidth != 2 && width != 5) continue;
        cases.push_back({"deconvolutionTileRow " + std::to_string(width) + " wide, " +
                             std::to_string(kernelWidth) + " taps",
                         [=](const CoreFunctions&, const VectorKernels& v) {
                           const size_t tapStep = 4 * 11;
                           const auto taps = awkwardFloats(3 * tapStep, 90);
                           const auto bias = randomFloats(4, 91);
                           const float post[4] = {1.0f, 0.75f, -2.0f, 3.0f};
                           std::vector<float> out(4 * width * kernelWidth + 4, -7.0f);
                           v.deconvolutionTileRow(out.data(), taps.data(), tapStep, width,
                                                  kernelWidth, bias.data(), post);
                           return out;
                         }});
      }
    }
    cases.push_back({"scaleAndBiasC4 and preluC4, " + std::to_string(plane) + " pixels",
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const auto src = awkwardFloats(4 * 2 * plane, 19);
                       const auto s = randomFloats(8, 20), b = randomFloats(8, 21);
                       // A guard past the end, which no member may write.
                       std::vector<float> out(2 * src.size() + 4, -7.0f);
                       t.scaleAndBiasC4(out.data(), src.data(), b.data(), s.data(), plane, 2);
                       t.preluC4(out.data() + src.size(), src.data(), s.data(), plane, 2);
                       return out;
                     }});
  }
  cases.push_back(
      {"copyC4Strided and addC4Strided", [](const CoreFunctions& t, const VectorKernels&) {
         const auto src = awkwardFloats(4 * 3 * 6, 22);
         auto out = randomFloats(2 * 4 * 2 * 6, 23);
         t.copyC4Strided(src.data(), out.data(), 12, 8, 6);
         t.addC4Strided(src.data(), out.data() + 48, 12, 8, 6);
         return out;
       }});
  for (int padType : {0, 1}) {
    for (int countType : {0, 1, 2}) {
      cases.push_back(
          {"averagePoolC4 pad" + std::to_string(padType) + " count" + std::to_string(countType),
           [=](const CoreFunctions& t, const VectorKernels&) {
             const auto src = awkwardFloats(4 * 9 * 7, 24);
             std::vector<float> out(4 * 5 * 4);
             t.averagePoolC4(src.data(), 7, 9, out.data(), 4, 5, 3, 3, 2, 2, 1, 1, padType,
                             countType);
             return out;
           }});
    }
  }
  // Windows two wide at stride two and the others, rows long enough for runs of four registers of
  // two and of four outputs and every remainder after them, with and without padding, and a
  // window wider than its input.
  const struct {
    int iw, ih, ow, oh, kw, kh, sw, sh, pw, ph;
  } maxPools[] = {{7, 9, 4, 5, 3, 3, 2, 2, 1, 1},   {38, 6, 19, 3, 2, 2, 2, 2, 0, 0},
                  {37, 7, 19, 4, 2, 2, 2, 2, 1, 1}, {23, 5, 23, 5, 3, 3, 1, 1, 1, 1},
                  {29, 8, 14, 3, 3, 2, 2, 3, 0, 1}, {21, 4, 7, 2, 2, 3, 3, 2, 0, 0},
                  {3, 3, 4, 2, 5, 4, 1, 2, 2, 1},   {40, 4, 20, 2, 2, 2, 2, 2, 0, 0},
                  {43, 3, 21, 1, 2, 2, 2, 2, 0, 1}, {46, 4, 23, 2, 2, 2, 2, 2, 0, 0},
                  {30, 5, 30, 5, 3, 3, 1, 1, 1, 1}, {27, 5, 13, 2, 3, 3, 2, 2, 1, 0},
                  {20, 4, 17, 2, 4, 3, 1, 2, 0, 0}, {39, 3, 37, 1, 3, 3, 1, 1, 0, 0}};
  // Average pooling over the same windows, with every pad type and count mode: the interior
  // outputs a register of neighbours at a time, the edges with their own divisors.
  for (const auto& m : maxPools) {
    for (int padType : {0, 1}) {
      for (int countType : {0, 1, 2}) {
        if (padType == 1 && countType != 0) continue;  // the count mode alone decides then
        cases.push_back({"averagePoolC4 " + std::to_string(m.iw) + "x" + std::to_string(m.ih) +
                             " k" + std::to_string(m.kw) + "x" + std::to_string(m.kh) + " s" +
                             std::to_string(m.sw) + " pad " + std::to_string(m.pw) + " type " +
                             std::to_string(padType) + " count " + std::to_string(countType),
                         [=](const CoreFunctions& t, const VectorKernels&) {
                           const auto src = awkwardFloats(4 * m.iw * m.ih, 26);
                           std::vector<float> out(4 * m.ow * m.oh + 4, -7.0f);
                           t.averagePoolC4(src.data(), m.iw, m.ih, out.data(), m.ow, m.oh, m.kw,
                                           m.kh, m.sw, m.sh, m.pw, m.ph, padType, countType);
                           return out;
                         }});
      }
    }
  }
  for (const auto& m : maxPools) {
    cases.push_back({"maxPoolC4 " + std::to_string(m.iw) + "x" + std::to_string(m.ih) + " k" +
                         std::to_string(m.kw) + "x" + std::to_string(m.kh) + " s" +
                         std::to_string(m.sw) + " pad " + std::to_string(m.pw),
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const auto src = awkwardFloats(4 * m.iw * m.ih, 25);
                       std::vector<float> out(4 * m.ow * m.oh + 4, -7.0f);
                       t.maxPoolC4(src.data(), m.iw, m.ih, out.data(), m.ow, m.oh, m.kw, m.kh, m.sw,
                                   m.sh, m.pw, m.ph);
                       return out;
                     }});
  }
  // Global averages of one plane to more than two passes of sixteen (every count of planes left
  // after whole passes of eight and of sixteen, and after whole registers of two and of four), the
  // planes and their averages apart with guards between, which no member may write.
  for (size_t count :
       {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8}, size_t{9},
        size_t{11}, size_t{15}, size_t{16}, size_t{17}, size_t{19}, size_t{23}, size_t{35}}) {
    for (size_t pixels : {size_t{1}, size_t{7}, size_t{49}}) {
      cases.push_back(
          {"globalAverageC4 " + std::to_string(count) + " planes of " + std::to_string(pixels),
           [=](const CoreFunctions&, const VectorKernels& v) {
             const size_t step = 4 * pixels + 8, outStep = 12;
             // Just the planes' pixels after the last plane's start.
             const auto in = awkwardFloats(step * (count - 1) + 4 * pixels, 95);
             std::vector<float> out(outStep * count + 4, -7.0f);
             v.globalAverageC4(in.data(), step, out.data(), outStep, count, pixels);
             return out;
           },
           // The order of each sum is the twin's at every level.
           0, 0.0f});
    }
  }
  // Rows of a deconvolution whose taps do not tile its output: strides one to three, adjacent
  // and dilated taps, pads that drop a tap's first and last pixels, and input rows from one pixel
  // to more than four registers of sixteen lanes, so that every run ends in each tail. The output
  // row holds values already and a guard after it; the taps end where the last one does.
  const struct {
    int iw, ow, kernel, stride, dilation, pad;
  } scatters[] = {{1, 3, 3, 1, 1, 0},   {5, 5, 3, 1, 1, 1},   {9, 11, 3, 1, 1, 0},
                  {17, 17, 3, 1, 1, 1}, {23, 19, 5, 1, 1, 4}, {7, 14, 4, 2, 1, 1},
                  {10, 20, 4, 2, 1, 1}, {13, 27, 3, 2, 1, 0}, {21, 41, 5, 2, 1, 2},
                  {8, 22, 4, 3, 1, 0},  {11, 31, 5, 3, 1, 1}, {9, 13, 3, 1, 2, 0},
                  {12, 27, 3, 2, 2, 1}, {33, 66, 4, 2, 1, 1}, {6, 3, 5, 1, 1, 4}};
  for (const auto& d : scatters) {
    cases.push_back(
        {"deconvolutionScatterRow " + std::to_string(d.iw) + " to " + std::to_string(d.ow) +
             ", kernel " + std::to_string(d.kernel) + " stride " + std::to_string(d.stride) +
             " dilation " + std::to_string(d.dilation) + " pad " + std::to_string(d.pad),
         [=](const CoreFunctions&, const VectorKernels& v) {
           std::vector<int32_t> runs;
           for (int kx = 0; kx < d.kernel; ++kx) {
             const int start = kx * d.dilation - d.pad;
             int first = 0;
             while (first < d.iw && start + first * d.stride < 0) ++first;
             int end = first;
             while (end < d.iw && start + end * d.stride < d.ow) ++end;
             runs.insert(runs.end(), {first, end - first, start + first * d.stride});
           }
           const size_t tapStep = 4 * static_cast<size_t>(d.iw);
           const auto taps = awkwardFloats(tapStep * d.kernel, 96);
           auto row = randomFloats(4 * d.ow + 4, 97);
           std::fill(row.end() - 4, row.end(), -7.0f);
           v.deconvolutionScatterRow(row.data(), taps.data(), tapStep, runs.data(),
                                     static_cast<size_t>(d.kernel), static_cast<size_t>(d.stride));
           return row;
         }});
  }
  // Every count of columns to nine (each tail of a register of two and of four pixels), columns
  // that repeat an edge pixel, and row blends whose length is not a multiple of eight or sixteen.
  for (size_t columns = 1; columns <= 9; ++columns) {
    cases.push_back(
        {"bilinearColumnsC4 and bilinearRows " + std::to_string(columns),
         [=](const CoreFunctions&, const VectorKernels& v) {
           const size_t width = 7;
           const auto line = awkwardFloats(4 * width, 27);
           const auto fractions = randomFloats(columns, 28, 0.0f, 1.0f);
           std::vector<int32_t> positions(2 * columns);
           for (size_t j = 0; j < columns; ++j) {
             positions[2 * j] = static_cast<int32_t>((j * 5) % width);
             positions[2 * j + 1] = static_cast<int32_t>(std::min(j * 5 % width + 1, width - 1));
           }
           std::vector<float> out(8 * columns + 4, -7.0f);
           v.bilinearColumnsC4(out.data(), line.data(), positions.data(), fractions.data(),
                               columns);
           const auto top = awkwardFloats(4 * columns, 29);
           v.bilinearRows(out.data() + 4 * columns, top.data(), out.data(), 0.375f, 4 * columns);
           return out;
         }});
  }
  for (bool nearest : {false, true}) {
    for (bool zeros : {false, true}) {
      cases.push_back({std::string("gridSampleInterpolateC4") + (nearest ? " nearest" : "") +
                           (zeros ? " zeros" : ""),
                       [=](const CoreFunctions& t, const VectorKernels&) {
                         const auto input = randomFloats(4 * 5 * 6, 26);
                         auto coordinates = randomFloats(2 * 17, 27, -2.0f, 8.0f);
                         coordinates[3] = std::numeric_limits<float>::quiet_NaN();
                         std::vector<float> out(4 * 17);
                         t.gridSampleInterpolateC4(out.data(), input.data(), coordinates.data(), 5,
                                                   6, 17, nearest, zeros);
                         return out;
                       }});
    }
  }
  for (int alpha : {4, 6, 8}) {
    cases.push_back({"Winograd alpha " + std::to_string(alpha),
                     [=](const CoreFunctions& t, const VectorKernels&) {
                       const auto src = awkwardFloats(4 * alpha * 2, 28 + alpha);
                       std::vector<float> out;
                       std::vector<float> d(4 * alpha * 2);
                       t.chooseWinogradSourceTransform(alpha, alpha)(src.data(), d.data(), 8, 8);
                       out.insert(out.end(), d.begin(), d.end());
                       for (int unit = 2; unit < alpha; ++unit) {
                         const WinogradTransform dest = t.chooseWinogradDestTransform(alpha, unit);
                         if (dest == nullptr) continue;
                         std::fill(d.begin(), d.end(), 0.0f);
                         dest(src.data(), d.data(), 8, 8);
                         out.insert(out.end(), d.begin(), d.end());
                       }
                       return out;
                     }});
  }
  for (int alpha : {4, 6, 8}) {
    cases.push_back(
        {"Winograd line pairs and the 16-tile fused source, alpha " + std::to_string(alpha),
         [=](const CoreFunctions& t, const VectorKernels& v) {
           const auto src = awkwardFloats(16 * 4 * alpha, 50 + alpha);
           // Two lines read from overlapping places and written interleaved.
           std::vector<float> out(8 * alpha, 0.0f);
           const float* s0 = src.data();
           const float* s1 = src.data() + 4 * alpha * 3 + 4;
           v.chooseWinogradSourcePair(alpha)(s0, s1, out.data(), out.data() + 4, 12, 8);
           for (int unit = 2; unit < alpha; ++unit) {
             std::vector<float> d(8 * alpha, 0.0f);
             v.chooseWinogradDestPair(alpha, unit)(s0, s1, d.data(), d.data() + 4, 12, 8);
             out.insert(out.end(), d.begin(), d.end());
           }
           std::vector<float> packed(static_cast<size_t>(alpha) * 70, -5.0f);
           t.chooseWinogradSourceTransformPack(alpha, alpha, 16, 1, 4)(src.data(), packed.data(),
                                                                       70);
           out.insert(out.end(), packed.begin(), packed.end());
           return out;
         }});
  }
  // Whole and partial blocks, pixel counts with every remainder of eight and some of sixteen,
  // plane gaps.
  for (size_t depth : {size_t{3}, size_t{8}, size_t{11}}) {
    for (size_t area : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{12}, size_t{13},
                        size_t{16}, size_t{21}, size_t{30}, size_t{37}}) {
      cases.push_back(
          {"packC4 and unpackC4, depth " + std::to_string(depth) + " area " + std::to_string(area),
           [=](const CoreFunctions& t, const VectorKernels&) {
             const int32_t gaps[2] = {static_cast<int32_t>(area) + 3,
                                      static_cast<int32_t>(area) + 5};
             const size_t blocks = (depth + 3) / 4;
             const auto planar = awkwardFloats(depth * (area + 3), 44);
             std::vector<float> packed(4 * blocks * (area + 5), -7.0f);
             t.packC4(packed.data(), planar.data(), area, depth, gaps);
             const int32_t back[2] = {gaps[1], gaps[0]};
             std::vector<float> unpacked(depth * (area + 3), -7.0f);
             t.unpackC4(unpacked.data(), packed.data(), area, depth, back);
             packed.insert(packed.end(), unpacked.begin(), unpacked.end());
             return packed;
           }});
    }
  }
  // One to five blocks of eight: every count of a register of sixteen and its masked half.
  for (size_t count : {size_t{8}, size_t{16}, size_t{24}, size_t{32}, size_t{40}}) {
    cases.push_back({"expWithOffsetBlocks8 x" + std::to_string(count),
                     [=](const CoreFunctions&, const VectorKernels& v) {
                       auto src = awkwardFloats(count, 40);
                       const float offset[2] = {-1.5f, 0.25f};
                       std::vector<float> out(count + 4, -7.0f);
                       v.expWithOffsetBlocks8(out.data(), src.data(), offset, kExpConstants,
                                              count / 8);
                       return out;
                     }});
  }
  // Every tail of a register of eight and of sixteen.
  for (size_t count : {size_t{4}, size_t{7}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                       size_t{29}, size_t{61}}) {
    cases.push_back(
        {"hardSwish x" + std::to_string(count), [=](const CoreFunctions&, const VectorKernels& v) {
           auto src = awkwardFloats(count, 41);
           src[1] = -3.0f, src[2] = 3.0f, src[3] = 2.9999998f;
           std::vector<float> out(count + 3, -7.0f);
           v.hardSwish(out.data(), src.data(), count);
           return out;
         }});
  }
  // The fused sum with each activation, counts that end in each part of a register of eight and
  // of sixteen, and negative zeros, which the clamp turns positive and the select keeps.
  for (const auto activation : {FusedSum::Activation::kNone, FusedSum::Activation::kRelu,
                                FusedSum::Activation::kClamp, FusedSum::Activation::kHardSwish}) {
    for (size_t count : {size_t{4}, size_t{8}, size_t{12}, size_t{16}, size_t{20}, size_t{44}}) {
      cases.push_back({"fused sum, activation " + std::to_string(static_cast<int>(activation)) +
                           " x" + std::to_string(count),
                       [=](const CoreFunctions&, const VectorKernels& v) {
                         FusedSum sum;
                         sum.activation = activation;
                         sum.slope = 0.25f;
                         sum.minimum = -0.5f;
                         sum.maximum = 0.75f;
                         auto c = awkwardFloats(count + 4, 70);
                         auto addend = awkwardFloats(count, 71);
                         c[1] = -0.0f, addend[1] = -0.0f;
                         std::vector<float> zeros = c;  // and with zeros for an addend
                         v.fusedSum(c.data(), addend.data(), count, sum);
                         v.fusedSum(zeros.data(), nullptr, count, sum);
                         c.insert(c.end(), zeros.begin(), zeros.end());
                         return c;
                       }});
    }
  }
  // A convolution of one input channel block read in place, against the packed product of the
  // same values gathered (the levels without the kernel gather): runs of 1 to 27 pixels, strides
  // 1 and 2, one to thirteen output blocks (pairs in groups of three, two and one, four pairs as
  // two groups of two, and a last single block; on sixteen lanes groups of four blocks in threes,
  // twos and ones, by runs of a multiple of twelve pixels or not, and a last group of one to
  // three), with and without bias and clamp. Special values every seventh value make nearly
  // every window of 27 values NaN or infinite, which shows how they pass but hides a sum taken
  // out of order: the same cases again with them strewn sparsely, so that most sums stay finite.
  for (size_t depth : {size_t{1}, size_t{3}, size_t{4}}) {
    for (size_t hBlocks : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}, size_t{7},
                           size_t{9}, size_t{11}, size_t{12}, size_t{13}}) {
      for (int variant = 0; variant < 6; ++variant) {
        const bool clamp = variant % 3 == 1, withBias = variant % 3 != 2, sparse = variant >= 3;
        cases.push_back(
            {"few channels, depth " + std::to_string(depth) + ", " + std::to_string(hBlocks) +
                 " blocks" + (clamp ? " relu6" : "") + (withBias ? "" : " no bias") +
                 (sparse ? ", specials sparse" : ""),
             [=](const CoreFunctions& t, const VectorKernels& v) {
               constexpr size_t kWidth = 64, kRows = 3, kPanel = 32;
               const auto image = sparse ? sparselyAwkward(4 * kWidth * kRows, 80, 97)
                                         : awkwardFloats(4 * kWidth * kRows, 80);
               std::vector<int32_t> offsets;  // a 3 x 3 window, dilated 2 across
               for (size_t ky = 0; ky < 3; ++ky) {
                 for (size_t kx = 0; kx < 3; ++kx) {
                   for (size_t c = 0; c < depth; ++c) {
                     offsets.push_back(static_cast<int32_t>(4 * (ky * kWidth + 2 * kx) + c));
                   }
                 }
               }
               const size_t l = offsets.size();
               const auto b = sparse ? sparselyAwkward(hBlocks * 4 * l, 81, 89)
                                     : awkwardFloats(hBlocks * 4 * l, 81);
               const auto bias = randomFloats(4 * hBlocks, 82);
               const float* post = clamp ? relu6 : nullptr;
               const float* biasValues = withBias ? bias.data() : nullptr;
               std::vector<float> pairs(b.size());
               interleaveBlockPairs(pairs.data(), b.data(), l, hBlocks, 4 * l);
               std::vector<float> out;
               size_t finite = 0, written = 0;
               for (size_t stride : {size_t{1}, size_t{2}}) {
                 for (size_t count : {size_t{1}, size_t{3}, size_t{5}, size_t{8}, size_t{13},
                                      size_t{16}, size_t{24}, size_t{27}}) {
                   std::vector<float> c(hBlocks * 4 * kPanel, -7.0f);
                   if (v.fewChannelConvolution != nullptr) {
                     EXPECT_TRUE(v.fewChannelConvolution(c.data(), 4 * kPanel, image.data(), count,
                                                         stride, offsets.data(), l, pairs.data(),
                                                         hBlocks, biasValues, post));
                   } else {
                     // One panel of the product's width at a time.
                     constexpr size_t kWide = kMatMulEPack;
                     for (size_t first = 0; first < count; first += kWide) {
                       const size_t n = std::min(kWide, count - first);
                       std::vector<float> panel(kWide * l, 0.0f);
                       for (size_t k = 0; k < l; ++k) {
                         for (size_t p = 0; p < n; ++p) {
                           panel[k * kWide + p] = image[4 * stride * (first + p) + offsets[k]];
                         }
                       }
                       const size_t parameter[6] = {kWide * 4,      l, 4 * hBlocks,
                                                    4 * kPanel * 4, 0, 0};
                       t.packedMatMulRemain(c.data() + 4 * first, panel.data(), b.data(), n,
                                            parameter, post, biasValues);
                     }
                   }
                   for (size_t y = 0; y < hBlocks; ++y) {
                     for (size_t i = 0; i < 4 * count; ++i) {
                       const float x = c[y * 4 * kPanel + i];
                       finite += std::isfinite(x) && std::fabs(x) < FLT_MAX ? 1 : 0;
                     }
                   }
                   written += hBlocks * 4 * count;
                   out.insert(out.end(), c.begin(), c.end());
                 }
               }
               // Sparse, a third of the outputs or more are ordinary numbers, so that their bits
               // say something.
               if (sparse) {
                 EXPECT_GE(3 * finite, written);
               }
               return out;
             },
             // 9 depth products of values of at most 100 each, and a bias in [-1, 1].
             9 * depth + 1, 1.0f + 9 * depth * 100.0f * 100.0f});
      }
    }
  }
  // The logistic and tanh steps after the exponential, with every tail of a register of four,
  // eight and sixteen.
  cases.push_back({"logisticOfExp and tanhOfExp", [](const CoreFunctions&, const VectorKernels& v) {
                     std::vector<float> out;
                     for (auto step : {v.logisticOfExp, v.tanhOfExp}) {
                       for (int count : {1, 3, 4, 5, 13, 15, 16, 17, 23, 31, 32, 37}) {
                         auto o = awkwardFloats(static_cast<size_t>(count) + 3, 62);
                         step(o.data(), static_cast<size_t>(count));
                         out.insert(out.end(), o.begin(), o.end());
                       }
                     }
                     return out;
                   }});
  // Every lane-wise binary code, element by element and with either input broadcast, with every
  // tail of a register of four, eight and sixteen.
  for (int32_t code : {0, 1, 2, 8, 9, 14}) {
    cases.push_back({"binary lanes, code " + std::to_string(code),
                     [=](const CoreFunctions&, const VectorKernels& v) {
                       const auto a = awkwardFloats(37, 60), b = awkwardFloats(38, 61);
                       std::vector<float> out;
                       for (int broadcast : {-1, 0, 1}) {
                         for (int count : {1, 3, 5, 13, 15, 16, 17, 23, 31, 37}) {
                           std::vector<float> o(count + 3, -7.0f);
                           v.chooseBinaryLanes(code)(o.data(), a.data(), b.data() + 1, count,
                                                     broadcast);
                           out.insert(out.end(), o.begin(), o.end());
                         }
                       }
                       return out;
                     }});
  }
  return cases;
}

TEST(VectorKernels, EveryLevelGivesThePortableBits) {
  const auto levels = kernel_testing::runnableLevels();
  const CoreFunctions portable = kernel_testing::tableOf(KernelLevel::kPortable);
  for (const TwinCase& c : twinCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> expected = c.run(portable, vectorKernels(KernelLevel::kPortable));
    for (KernelLevel level : levels) {
      SCOPED_TRACE(kernelLevelName(level));
      const std::vector<float> got = c.run(kernel_testing::tableOf(level), vectorKernels(level));
      ASSERT_EQ(got.size(), expected.size());
      const float bound =
          fused(level) ? 2.0f * static_cast<float>(c.sumLength) * FLT_EPSILON * c.sumOfMagnitudes
                       : 0.0f;
      for (size_t i = 0; i < got.size(); ++i) {
        // NaN payloads are not results; every other value must match bit for bit, or within
        // the bound where one is allowed.
        const bool bothNaN = std::isnan(got[i]) && std::isnan(expected[i]);
        if (bothNaN || std::memcmp(&got[i], &expected[i], sizeof(float)) == 0) continue;
        if (std::isfinite(expected[i]) && std::fabs(got[i] - expected[i]) <= bound) continue;
        ADD_FAILURE() << "element " << i << ": " << got[i] << " against " << expected[i]
                      << " (bound " << bound << ")";
        break;
      }
    }
  }
}

// A depthwise line at stride two over several output rows gives each row the bits it has alone,
// at every level: a level may run neighbouring rows together (sharing the input rows both
// windows read) only in each sum's own order. 3 x 3 and 5 x 5 windows over lines of whole
// groups, whole registers and a masked one, an even and an odd count of rows; the input holds
// just the rows and pixels the windows take.
TEST(VectorKernels, StrideTwoDepthwiseRowsTogetherKeepEachRowsBits) {
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    SCOPED_TRACE(kernelLevelName(level));
    const CoreFunctions t = kernel_testing::tableOf(level);
    for (size_t kernel : {size_t{3}, size_t{5}}) {
      for (size_t width : {size_t{4}, size_t{9}, size_t{16}, size_t{24}, size_t{27}, size_t{56}}) {
        for (size_t height : {size_t{4}, size_t{5}}) {
          SCOPED_TRACE(std::to_string(kernel) + " x " + std::to_string(kernel) + ", " +
                       std::to_string(width) + " wide, " + std::to_string(height) + " rows");
          const size_t iw = 2 * (width - 1) + kernel, rows = 2 * (height - 1) + kernel;
          const auto src = awkwardFloats(4 * iw * rows, 60);
          const auto w = randomFloats(4 * kernel * kernel, 61);
          std::vector<float> together(4 * width * height, -7.0f);
          t.convDepthwiseLine(together.data(), src.data(), w.data(), width, 8, kernel, kernel, 4,
                              4 * iw, height, 8 * iw, 4 * width);
          for (size_t y = 0; y < height; ++y) {
            std::vector<float> alone(4 * width, -7.0f);
            t.convDepthwiseLine(alone.data(), src.data() + 8 * iw * y, w.data(), width, 8, kernel,
                                kernel, 4, 4 * iw, 1, 0, 0);
            for (size_t i = 0; i < alone.size(); ++i) {
              const float got = together[4 * width * y + i];
              const bool bothNaN = std::isnan(got) && std::isnan(alone[i]);
              if (!bothNaN && std::memcmp(&got, &alone[i], sizeof(float)) != 0) {
                ADD_FAILURE() << "row " << y << ", element " << i << ": " << got << " against "
                              << alone[i];
                break;
              }
            }
          }
        }
      }
    }
  }
}

// A 5 x 5 window at stride two over a copy of the input widened with zeros gives, at every level,
// each pixel the bits of its window clipped against the input, its taps in the window's order
// from zero (fused where the level fuses): a tap on the zeros adds a product of a finite weight
// and zero to a sum that is never -0. The depthwise step takes the copy for a whole plane, border
// and all. Planes whose outputs are whole registers, a masked one, an odd count of rows, and a
// border of one and of two pixels; special values strewn sparsely in the input.
TEST(VectorKernels, StrideTwoDepthwiseOverZerosKeepsEachClippedWindowsBits) {
  constexpr int kTaps = 5;
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    SCOPED_TRACE(kernelLevelName(level));
    const CoreFunctions t = kernel_testing::tableOf(level);
    for (int side : {64, 56, 57, 31, 27}) {
      SCOPED_TRACE(std::to_string(side) + " wide");
      const int out = (side + 1) / 2, pad = ((out - 1) * 2 + kTaps - side) / 2;
      const int padded = (out - 1) * 2 + kTaps;
      const auto src = sparselyAwkward(4 * side * side, 70, 97);
      const auto w = randomFloats(4 * kTaps * kTaps, 71);
      std::vector<float> copy(4 * padded * padded, 0.0f);
      for (int y = 0; y < side && y + pad < padded; ++y) {
        for (int x = 0; x < side && x + pad < padded; ++x) {
          std::memcpy(&copy[4 * ((y + pad) * padded + x + pad)], &src[4 * (y * side + x)],
                      4 * sizeof(float));
        }
      }
      std::vector<float> lines(4 * out * out, -7.0f);
      t.convDepthwiseLine(lines.data(), copy.data(), w.data(), out, 8, kTaps, kTaps, 4, 4 * padded,
                          out, 8 * padded, 4 * out);
      size_t wrong = 0;
      for (int oy = 0; oy < out; ++oy) {
        for (int ox = 0; ox < out; ++ox) {
          const int sy = 2 * oy - pad, sx = 2 * ox - pad;
          const int ky0 = std::max(0, -sy), ky1 = std::min(kTaps, side - sy);
          const int kx0 = std::max(0, -sx), kx1 = std::min(kTaps, side - sx);
          for (int c = 0; c < 4; ++c) {
            // The clipped window's taps in the window's order from zero, each product rounded
            // with its sum where the level fuses them.
            float clipped = 0.0f;
            for (int ky = ky0; ky < ky1; ++ky) {
              for (int kx = kx0; kx < kx1; ++kx) {
                const float a = src[4 * ((sy + ky) * side + sx + kx) + c];
                const float b = w[4 * (ky * kTaps + kx) + c];
                if (fused(level)) {
                  clipped = std::fma(a, b, clipped);
                } else {
                  const float product = a * b;
                  clipped += product;
                }
              }
            }
            const float got = lines[4 * (oy * out + ox) + c];
            const bool bothNaN = std::isnan(got) && std::isnan(clipped);
            if (!bothNaN && std::memcmp(&got, &clipped, sizeof(float)) != 0 && wrong++ == 0) {
              ADD_FAILURE() << "pixel (" << ox << ", " << oy << ") lane " << c << ": " << got
                            << " against " << clipped;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// A 3 x 3 or 5 x 5 window at stride one with its border (convDepthwisePlanes) gives, at every
// level that takes planes wider than one strip of registers, each pixel the bits of its window
// clipped against the plane, its taps in the window's order from zero, fused where the level fuses:
// strips whose neighbours lie inside the row on either side, a last strip of one to four
// registers, bands of rows from the first row and from a middle one over rows held from another,
// writing nothing outside the band; special values strewn sparsely in the input.
TEST(VectorKernels, WidePlanesInStripsGiveEachPixelItsClippedWindowsBits) {
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    SCOPED_TRACE(kernelLevelName(level));
    const CoreFunctions t = kernel_testing::tableOf(level);
    for (int taps : {3, 5}) {
      for (int width : {17, 21, 28, 33, 56, 64}) {
        if (static_cast<size_t>(width) > t.depthwisePlaneWidth) continue;
        SCOPED_TRACE(std::to_string(taps) + " x " + std::to_string(taps) + ", " +
                     std::to_string(width) + " wide");
        const int height = 11, pad = taps / 2;
        const auto src = sparselyAwkward(4 * width * height, 72, 89);
        const auto w = randomFloats(4 * taps * taps, 73);
        // The clipped window of pixel (ox, oy), lane c.
        const auto clipped = [&](int ox, int oy, int c) {
          float sum = 0.0f;
          for (int ky = 0; ky < taps; ++ky) {
            for (int kx = 0; kx < taps; ++kx) {
              const int sy = oy - pad + ky, sx = ox - pad + kx;
              if (sy < 0 || sy >= height || sx < 0 || sx >= width) continue;
              const float a = src[4 * (sy * width + sx) + c];
              const float b = w[4 * (ky * taps + kx) + c];
              if (fused(level)) {
                sum = std::fma(a, b, sum);
              } else {
                const float product = a * b;
                sum += product;
              }
            }
          }
          return sum;
        };
        // Rows [first, end) from the input's rows held from row `from` on.
        for (const auto [first, end, from] : {std::array{0, height, 0}, std::array{4, 9, 2}}) {
          SCOPED_TRACE("rows " + std::to_string(first) + " to " + std::to_string(end));
          const std::vector<float> held(src.begin() + 4 * width * from, src.end());
          const size_t row = 4 * static_cast<size_t>(width);
          std::vector<float> out(row * (end - first) + 4, -7.0f);  // and a guard
          t.convDepthwisePlanes(out.data(), held.data(), w.data(), 1, width, height, taps, first,
                                end, from, 0, 0);
          size_t wrong = 0;
          for (int oy = first; oy < end; ++oy) {
            for (int ox = 0; ox < width; ++ox) {
              for (int c = 0; c < 4; ++c) {
                const float want = clipped(ox, oy, c);
                const float got = out[row * (oy - first) + 4 * ox + c];
                const bool bothNaN = std::isnan(got) && std::isnan(want);
                if (!bothNaN && std::memcmp(&got, &want, sizeof(float)) != 0 && wrong++ == 0) {
                  ADD_FAILURE() << "pixel (" << ox << ", " << oy << ") lane " << c << ": " << got
                                << " against " << want;
                }
              }
            }
          }
          EXPECT_EQ(wrong, 0u);
          EXPECT_EQ(out.back(), -7.0f);
        }
      }
    }
  }
}

// A 3 x 3 or 5 x 5 window at stride two over several planes at once (convDepthwiseBlocks, which
// lays their channels side by side) gives, at every level that has it, each plane's pixel the
// bits of its window clipped against the input, its taps in the window's order from zero, fused
// where the level fuses: the bits the line gives over the plane's copy widened with zeros. Each
// plane reads its own input and weights and writes only its own rows: lines of whole groups of
// eight pixels and shorter ones, pads of zero to two, the plane's rows from the first and from
// the middle; special values strewn sparsely in the input.
TEST(VectorKernels, DepthwiseBlocksGiveEachPlaneItsClippedWindowsBits) {
  // The leading pad on both sides; the windows may run past the input's far side.
  struct Shape {
    int kernel, iw, ih, ow, oh, pad, firstRow, endRow;
  };
  const Shape shapes[] = {
      {5, 56, 56, 28, 28, 1, 0, 28}, {5, 14, 14, 7, 7, 1, 0, 7}, {5, 14, 14, 7, 7, 2, 2, 5},
      {5, 29, 31, 15, 16, 2, 0, 16}, {5, 16, 9, 6, 3, 0, 1, 3},  {3, 28, 28, 14, 14, 0, 0, 14},
      {3, 27, 13, 14, 7, 1, 3, 7},   {3, 7, 7, 4, 4, 1, 0, 4},   {5, 3, 4, 2, 2, 2, 0, 2}};
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    const CoreFunctions t = kernel_testing::tableOf(level);
    if (t.convDepthwiseBlocks == nullptr) continue;
    SCOPED_TRACE(kernelLevelName(level));
    const int planes = static_cast<int>(t.depthwiseBlocks);
    ASSERT_GE(planes, 2);
    ASSERT_GE(t.depthwiseBlockRows, 6u);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::to_string(s.kernel) + " x " + std::to_string(s.kernel) + " over " +
                   std::to_string(s.iw) + " x " + std::to_string(s.ih) + ", pad " +
                   std::to_string(s.pad) + ", rows " + std::to_string(s.firstRow) + " to " +
                   std::to_string(s.endRow));
      const int k = s.kernel;
      const int ow = s.ow, oh = s.oh;
      // Planes a little apart, as a channel block's of a larger tensor are not, so that a plane
      // read or written at another's place shows.
      const size_t inPlane = 4 * static_cast<size_t>(s.iw) * s.ih + 8;
      const size_t outPlane = 4 * static_cast<size_t>(ow) * oh + 12;
      const auto src = sparselyAwkward(inPlane * planes, 80, 97);
      const auto w = randomFloats(4 * static_cast<size_t>(k) * k * planes, 81);
      std::vector<float> out(outPlane * planes, -7.0f);
      const size_t scratchFloats =
          (static_cast<size_t>(k) * k +
           t.depthwiseBlockRows * (2 * (static_cast<size_t>(ow) - 1) + k)) *
          4 * planes;
      std::vector<float> scratch(scratchFloats, 3.0f);
      t.convDepthwiseBlocks(out.data() + static_cast<size_t>(4) * s.firstRow * ow, outPlane,
                            src.data(), inPlane, w.data(), s.iw, s.ih, ow, k, s.pad, s.pad,
                            s.firstRow, s.endRow, scratch.data());
      size_t wrong = 0;
      for (int p = 0; p < planes; ++p) {
        for (size_t i = 0; i < outPlane; ++i) {
          const int pixel = static_cast<int>(i / 4), c = static_cast<int>(i % 4);
          const int oy = pixel / ow, ox = pixel % ow;
          float want = -7.0f;
          if (i < 4 * static_cast<size_t>(ow) * oh && oy >= s.firstRow && oy < s.endRow) {
            const int sy = 2 * oy - s.pad, sx = 2 * ox - s.pad;
            want = 0.0f;
            for (int ky = std::max(0, -sy); ky < std::min(k, s.ih - sy); ++ky) {
              for (int kx = std::max(0, -sx); kx < std::min(k, s.iw - sx); ++kx) {
                const float a = src[inPlane * p + 4 * ((sy + ky) * s.iw + sx + kx) + c];
                const float b = w[4 * (static_cast<size_t>(k) * k * p + ky * k + kx) + c];
                if (fused(level)) {
                  want = std::fma(a, b, want);
                } else {
                  const float product = a * b;
                  want += product;
                }
              }
            }
          }
          const float got = out[outPlane * p + i];
          const bool bothNaN = std::isnan(got) && std::isnan(want);
          if (!bothNaN && std::memcmp(&got, &want, sizeof(float)) != 0 && wrong++ == 0) {
            ADD_FAILURE() << "plane " << p << ", pixel (" << ox << ", " << oy << ") lane " << c
                          << ": " << got << " against " << want;
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// That each of `count` pixels of a few-channel convolution's output `c` (blocks of `panel`
// pixels, -7 past `count`) holds its bias's chain of fused products in increasing k, clamped as the
// vector minimum and maximum clamp (a NaN sum becomes the upper bound), bit for bit, and that a
// third of the sums or more are ordinary numbers, so that their bits say something.
void expectEachOutputsOwnSum(const std::vector<float>& c, size_t panel,
                             const std::vector<float>& image, size_t stride, size_t count,
                             const std::vector<int32_t>& offsets, const std::vector<float>& b,
                             size_t hBlocks, const float* biasValues, const float* post) {
  const size_t l = offsets.size();
  size_t wrong = 0, finite = 0;
  for (size_t y = 0; y < hBlocks; ++y) {
    for (size_t p = 0; p < panel; ++p) {
      for (size_t j = 0; j < 4; ++j) {
        const float got = c[4 * (y * panel + p) + j];
        float want = -7.0f;
        if (p < count) {
          want = biasValues != nullptr ? biasValues[4 * y + j] : 0.0f;
          for (size_t k = 0; k < l; ++k) {
            want = std::fma(image[4 * stride * p + offsets[k]], b[4 * (y * l + k) + j], want);
          }
          const float upper = post != nullptr ? post[3] : FLT_MAX;
          const float lower = post != nullptr ? post[2] : -FLT_MAX;
          want = want < upper ? want : upper;
          want = want > lower ? want : lower;
          finite += std::isfinite(want) && std::fabs(want) < FLT_MAX ? 1 : 0;
        }
        const bool bothNaN = std::isnan(got) && std::isnan(want);
        if (!bothNaN && std::memcmp(&got, &want, sizeof(float)) != 0 && wrong++ == 0) {
          ADD_FAILURE() << "block " << y << ", pixel " << p << ", channel " << j << ": " << got
                        << " against " << want;
        }
      }
    }
  }
  EXPECT_GE(3 * finite, hBlocks * 4 * count);
}

// A few-channel convolution's output at the levels with fused multiply-add is, bit for bit, its
// bias plus its products in increasing k, each rounded once with its sum, then clamped (without a
// clamp of its own, to the largest finite values): whatever lanes a level lays a run's outputs in
// (sixteen lanes may hold two pixels of a last group of two blocks, or four pixels of one block of
// a single group of one to four blocks). Counts of blocks whose last group holds one to four, runs
// of whole tiles and tails, strides 1 and 2, with and without bias and clamp, NaN, infinities and
// signed zeros among the input values and weights.
TEST(VectorKernels, FewChannelConvolutionSumsEachOutputInItsOwnOrder) {
  const float relu6[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    const VectorKernels& v = vectorKernels(level);
    if (!fused(level) || v.fewChannelConvolution == nullptr) continue;
    SCOPED_TRACE(kernelLevelName(level));
    constexpr size_t kWidth = 100, kRows = 3, kPanel = 48;
    // Specials few enough that most windows hold none and their sums stay finite.
    const auto image = sparselyAwkward(4 * kWidth * kRows, 90, 97);
    // Windows of taps of one to four channels, each tap's channels together as the tiled
    // convolution gathers them: 3 x 3 of two channels (18 values), of three (27, which at
    // stride 1 the levels may read ahead for), 2 x 2 of four (16, a short 1x1 product's
    // blocks), 2 x 1 of four (8, the product of two input blocks) and 1 x 3 of three; and
    // 3 x 3 of three with the channels outermost.
    const struct {
      size_t kernelX, kernelY, depth;
      bool channelsOutermost;
    } windows[] = {{3, 3, 2, false}, {3, 3, 3, false}, {2, 2, 4, false},
                   {2, 1, 4, false}, {1, 3, 3, false}, {3, 3, 3, true}};
    for (const auto& window : windows) {
      std::vector<int32_t> offsets;
      const size_t taps = window.kernelX * window.kernelY;
      for (size_t k = 0; k < taps * window.depth; ++k) {
        const size_t t = window.channelsOutermost ? k % taps : k / window.depth;
        const size_t c = window.channelsOutermost ? k / taps : k % window.depth;
        const size_t ky = t / window.kernelX, kx = t % window.kernelX;
        offsets.push_back(static_cast<int32_t>(4 * (ky * kWidth + kx) + c));
      }
      const size_t l = offsets.size();
      for (size_t hBlocks : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6},
                             size_t{7}, size_t{8}, size_t{10}, size_t{14}}) {
        const auto b = sparselyAwkward(hBlocks * 4 * l, 91, 89);
        const auto bias = randomFloats(4 * hBlocks, 92);
        std::vector<float> pairs(b.size());
        interleaveBlockPairs(pairs.data(), b.data(), l, hBlocks, 4 * l);
        for (int variant = 0; variant < 3; ++variant) {
          const float* post = variant == 1 ? relu6 : nullptr;
          const float* biasValues = variant != 2 ? bias.data() : nullptr;
          for (size_t stride : {size_t{1}, size_t{2}}) {
            for (size_t count : {size_t{4}, size_t{8}, size_t{12}, size_t{16}, size_t{20},
                                 size_t{24}, size_t{36}, size_t{40}, size_t{45}, size_t{47}}) {
              SCOPED_TRACE(std::to_string(l) + " values" +
                           (window.channelsOutermost ? " channels outermost, " : ", ") +
                           std::to_string(hBlocks) + " blocks, variant " + std::to_string(variant) +
                           ", stride " + std::to_string(stride) + ", " + std::to_string(count) +
                           " pixels");
              std::vector<float> c(hBlocks * 4 * kPanel, -7.0f);
              ASSERT_TRUE(v.fewChannelConvolution(c.data(), 4 * kPanel, image.data(), count, stride,
                                                  offsets.data(), l, pairs.data(), hBlocks,
                                                  biasValues, post));
              expectEachOutputsOwnSum(c, kPanel, image, stride, count, offsets, b, hBlocks,
                                      biasValues, post);
            }
          }
        }
      }
    }
  }
}

// The same over the pointwise product's input, a channel block's line of positions after
// another: reductions deep enough that the levels ask for the next pixels' values as they go, to
// a single group of one to four blocks (4 to 16 channels) and to output blocks that leave a last
// group of two (24 and 40 channels) or whole groups (192 and 112), on runs that tile by eight,
// twelve or seven positions (49 and 98, a 7 x 7 plane) with and without a tail. Every output is
// still its bias's chain of products in increasing k, and no position past the run is written.
TEST(VectorKernels, FewChannelConvolutionDeepProductsSumEachOutputInItsOwnOrder) {
  const float relu6[4] = {1.0f, 1.0f, 0.0f, 6.0f};
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    const VectorKernels& v = vectorKernels(level);
    if (!fused(level) || v.fewChannelConvolution == nullptr) continue;
    SCOPED_TRACE(kernelLevelName(level));
    constexpr size_t kLine = 200, kPanel = 200;
    for (size_t l : {size_t{64}, size_t{144}}) {
      // Specials sparser than above: each sum here has 64 or 144 terms.
      const auto image = sparselyAwkward(4 * kLine * (l / 4), 93, 997);
      std::vector<int32_t> offsets;
      for (size_t k = 0; k < l; ++k) {
        offsets.push_back(static_cast<int32_t>(4 * kLine * (k / 4) + k % 4));
      }
      for (size_t hBlocks : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}, size_t{10},
                             size_t{28}, size_t{48}}) {
        const auto b = sparselyAwkward(hBlocks * 4 * l, 94, 991);
        const auto bias = randomFloats(4 * hBlocks, 95);
        std::vector<float> pairs(b.size());
        interleaveBlockPairs(pairs.data(), b.data(), l, hBlocks, 4 * l);
        for (int variant = 0; variant < 3; ++variant) {
          const float* post = variant == 1 ? relu6 : nullptr;
          const float* biasValues = variant != 2 ? bias.data() : nullptr;
          for (size_t count : {size_t{7}, size_t{20}, size_t{36}, size_t{47}, size_t{49},
                               size_t{98}, size_t{192}, size_t{196}}) {
            SCOPED_TRACE(std::to_string(l) + " values, " + std::to_string(hBlocks) +
                         " blocks, variant " + std::to_string(variant) + ", " +
                         std::to_string(count) + " pixels");
            std::vector<float> c(hBlocks * 4 * kPanel, -7.0f);
            ASSERT_TRUE(v.fewChannelConvolution(c.data(), 4 * kPanel, image.data(), count, 1,
                                                offsets.data(), l, pairs.data(), hBlocks,
                                                biasValues, post));
            expectEachOutputsOwnSum(c, kPanel, image, 1, count, offsets, b, hBlocks, biasValues,
                                    post);
          }
        }
      }
    }
  }
}

// The sixteen-lane members are their own, not the eight-lane ones handed on: the tables are only
// filled here, so this holds on a processor without AVX-512 too, where the twins above cannot run
// them.
TEST(VectorKernels, TheWidestLevelInstallsItsOwnLaneMembers) {
#if defined(__x86_64__)
  const CoreFunctions eight = kernel_testing::tableOf(KernelLevel::kAvx2Fma);
  const CoreFunctions sixteen = kernel_testing::tableOf(KernelLevel::kAvx512);
  const VectorKernels& eightLanes = vectorKernels(KernelLevel::kAvx2Fma);
  const VectorKernels& sixteenLanes = vectorKernels(KernelLevel::kAvx512);
  EXPECT_NE(sixteen.convDepthwiseLine, eight.convDepthwiseLine);
  EXPECT_NE(sixteen.addBiasClamp, eight.addBiasClamp);
  EXPECT_NE(sixteen.scaleAndBiasC4, eight.scaleAndBiasC4);
  EXPECT_NE(sixteen.preluC4, eight.preluC4);
  EXPECT_NE(sixteen.maxPoolC4, eight.maxPoolC4);
  EXPECT_NE(sixteen.averagePoolC4, eight.averagePoolC4);
  EXPECT_NE(sixteen.packC4, eight.packC4);
  EXPECT_NE(sixteen.unpackC4, eight.unpackC4);
  EXPECT_NE(sixteenLanes.hardSwish, eightLanes.hardSwish);
  EXPECT_NE(sixteenLanes.logisticOfExp, eightLanes.logisticOfExp);
  EXPECT_NE(sixteenLanes.tanhOfExp, eightLanes.tanhOfExp);
  EXPECT_NE(sixteenLanes.fusedSum, eightLanes.fusedSum);
  EXPECT_NE(sixteenLanes.expWithOffsetBlocks8, eightLanes.expWithOffsetBlocks8);
  EXPECT_NE(sixteenLanes.bilinearColumnsC4, eightLanes.bilinearColumnsC4);
  EXPECT_NE(sixteenLanes.bilinearRows, eightLanes.bilinearRows);
  EXPECT_NE(sixteenLanes.deconvolutionTileRow, eightLanes.deconvolutionTileRow);
  EXPECT_NE(sixteenLanes.deconvolutionScatterRow, eightLanes.deconvolutionScatterRow);
  EXPECT_NE(sixteenLanes.globalAverageC4, eightLanes.globalAverageC4);
  EXPECT_NE(sixteenLanes.fewChannelConvolution, eightLanes.fewChannelConvolution);
  for (int32_t code : {0, 1, 2, 8, 9, 14}) {
    EXPECT_NE(sixteenLanes.chooseBinaryLanes(code), eightLanes.chooseBinaryLanes(code)) << code;
  }
  if (kernel_testing::runnableLevels().back() < KernelLevel::kAvx512) {
    GTEST_SKIP() << "this processor lacks AVX-512: its members were installed, not run";
  }
#else
  GTEST_SKIP() << "no processor levels beyond the portable one";
#endif
}

}  // namespace
}  // namespace Tavro
