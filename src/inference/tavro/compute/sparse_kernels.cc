/*
 * Packs a weight matrix into its non-zero blocks and multiplies packed float or int8 panels of A
 * by it. packSparseMatMulB writes three streams that the products read strictly front to back.
 * Each product decodes its parameters, lets forEachTile cut the columns into tiles, and has
 * walkTile replay the streams from their start for each tile. Packing and product must agree on
 * blockChannels, h, l and the row width of the A panels, as the kernels check none of these.
 */
#include "inference/tavro/compute/sparse_kernels.h"

#include <algorithm>
#include <cfloat>

#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"

namespace Tavro {
namespace {

constexpr size_t kPanel = 16;

// Where a product's output and its A panels lie, in elements of its own type.
template <typename T>
struct SparseWalk {
  T* C;
  const T* A;
  size_t eSize;
  size_t h;
  size_t planeStride;
  size_t panelStep;
};

// Runs the blocks of one column tile: `columns` columns starting at A (panel-relative pointer) and
// writing from output column `firstColumn`. Emit(channel, column, sum) stores one result.
inline float accumulate(float a, float b) { return a + b; }
inline int32_t accumulate(int32_t a, int32_t b) { return wrappingAdd(a, b); }

// Finishes and emits one block before starting the next, so acc holds a single block's sums. Its
// bounds limit columns to kPanel and blockChannels to 4.
template <typename T, typename Sum, typename Bias, typename Emit>
void walkTile(const T* A, size_t columns, const T* values, const int32_t* blockCounts,
              const int32_t* offsetSteps, size_t h, int32_t blockChannels, Bias bias, Emit emit) {
  // The first step leads to the first stored index, so the loop goes on from step 1. With nothing
  // stored, this entry is the closing step, 0.
  const T* a = A + offsetSteps[0];
  size_t step = 1;
  const size_t fullBlocks = h / blockChannels;
  // Channels past the last full block become blocks of height 1: h = 10 with blockChannels 4 gives
  // heights 4, 4, 1, 1. packSparseMatMulB splits the same way, and the two must stay in step.
  const size_t blocks = fullBlocks + h % blockChannels;
  size_t channel = 0;
  for (size_t block = 0; block < blocks; ++block) {
    const size_t height = block < fullBlocks ? blockChannels : 1;
    Sum acc[kPanel][4];
    for (size_t x = 0; x < columns; ++x) {
      // Starting from the bias means that a block with no stored weights still emits a result.
      for (size_t j = 0; j < height; ++j) acc[x][j] = bias(channel + j);
    }
    for (int32_t n = 0; n < blockCounts[block]; ++n) {
      for (size_t x = 0; x < columns; ++x) {
        for (size_t j = 0; j < height; ++j)
          acc[x][j] = accumulate(acc[x][j], Sum(a[x]) * Sum(values[j]));
      }
      values += height;
      // The step after a block's last index already leads to the next stored index, in whichever
      // later block that lies, so a and step carry over between blocks and must not be reset.
      a += offsetSteps[step++];
    }
    for (size_t x = 0; x < columns; ++x) {
      for (size_t j = 0; j < height; ++j) emit(channel + j, x, acc[x][j]);
    }
    channel += height;
  }
}

// Full tiles while 16 columns remain, then the tails of 8, 4, 2 and 1 columns.
template <typename RunTile>
void forEachTile(size_t eSize, size_t panelWidth, size_t panelStep, RunTile runTile) {
  size_t column = 0;
  size_t panel = 0;
  while (eSize - column >= kPanel) {
    runTile(panel, 0, kPanel, column);
    panel += panelStep;
    column += kPanel;
  }
  // The tail tiles share one last panel, so inPanel moves while panel stays. With eSize 29, the
  // full tile leaves 13 columns: width 8 at column 16, 4 at column 24 and 1 at column 28, with
  // inPanel 0, 8 and 12.
  size_t inPanel = 0;
  for (size_t width : {size_t{8}, size_t{4}, size_t{2}, size_t{1}}) {
    if (((eSize - column) & width) == 0) continue;
    runTile(panel, inPanel, width, column);
    inPanel += width;
    column += width;
  }
  (void)panelWidth;
}

void sparseFloat(float* C, const float* A, const float* values, size_t eSize,
                 const size_t* parameter, const float* postParameters, const float* bias,
                 const int32_t* blockCounts, const int32_t* offsetSteps, int32_t blockChannels) {
  // The row length and plane stride come in bytes, but the pointer arithmetic here counts floats:
  // 64 bytes make a panel 16 wide.
  const size_t panelWidth = parameter[0] / sizeof(float);
  const size_t l = parameter[1], h = parameter[2];
  const size_t planeStride = parameter[3] / sizeof(float);
  // Without postParameters the clamp still applies, so an infinite sum comes out as plus or minus
  // FLT_MAX.
  const float lower = postParameters ? postParameters[2] : -FLT_MAX;
  const float upper = postParameters ? postParameters[3] : FLT_MAX;
  forEachTile(eSize, panelWidth, l * panelWidth,
              [&](size_t panel, size_t inPanel, size_t columns, size_t firstColumn) {
                walkTile<float, float>(
                    A + panel + inPanel, columns, values, blockCounts, offsetSteps, h,
                    blockChannels, [&](size_t c) { return bias ? bias[c] : 0.0f; },
                    [&](size_t c, size_t x, float sum) {
                      const float v = std::max(std::min(sum, upper), lower);
                      // Four channels are interleaved per column in each plane: channel 6 at
                      // column 3 goes to planeStride + 4 * 3 + 2.
                      C[(c / 4) * planeStride + 4 * (firstColumn + x) + c % 4] = v;
                    });
              });
}

// Unlike the float path, eSize comes from parameter[0], and strides need no conversion because an
// element is one byte. post must not be null, though its bias and scale may be.
void sparseInt8(int8_t* C, const int8_t* A, const int8_t* values, const size_t* parameter,
                const QuantizedPostParameters* post, const int32_t* blockCounts,
                const int32_t* offsetSteps, int32_t blockChannels) {
  const size_t eSize = parameter[0], panelWidth = parameter[1], panelBytes = parameter[2];
  const size_t h = parameter[4], planeStride = parameter[5];
  forEachTile(eSize, panelWidth, panelBytes,
              [&](size_t panel, size_t inPanel, size_t columns, size_t firstColumn) {
                walkTile<int8_t, int32_t>(
                    A + panel + inPanel, columns, values, blockCounts, offsetSteps, h,
                    blockChannels, [&](size_t c) { return post->bias ? post->bias[c] : 0; },
                    [&](size_t c, size_t x, int32_t sum) {
                      int32_t v;
                      if (post->scale) {
                        // The scale is per output channel. Sums beyond 2^24 in magnitude may round
                        // when converted to float.
                        v = quantizeScaled(static_cast<float>(sum) * post->scale[c], post->minValue,
                                           post->maxValue);
                      } else {
                        v = std::clamp(sum, post->minValue, post->maxValue);
                      }
                      C[(c / 4) * planeStride + 4 * (firstColumn + x) + c % 4] =
                          static_cast<int8_t>(v);
                    });
              });
}

}  // namespace

void getSparseMatMulPackMode(int* eP, int* lP, int* hP) { getMatMulPackMode(eP, lP, hP); }

// The caller provides the room: up to h * l values, one count per block, and one offset step more
// than the indices stored.
void packSparseMatMulB(float* values, int32_t* blockCounts, int32_t* offsetSteps,
                       int32_t blockChannels, const float* weight, size_t h, size_t l, int32_t eP,
                       bool alternativeLayout) {
  if (alternativeLayout || blockChannels <= 0) return;
  int64_t diff = 0;
  const size_t fullBlocks = h / blockChannels;
  const size_t blocks = fullBlocks + h % blockChannels;
  size_t row = 0;
  for (size_t block = 0; block < blocks; ++block) {
    const size_t height = block < fullBlocks ? blockChannels : 1;
    int32_t count = 0;
    for (size_t k = 0; k < l; ++k) {
      bool stored = false;
      // One non-zero channel is enough to store the index for the whole block. Negative zero
      // compares equal to 0 and is dropped.
      for (size_t j = 0; j < height; ++j) stored |= !(weight[(row + j) * l + k] == 0.0f);
      if (stored) {
        for (size_t j = 0; j < height; ++j) *values++ = weight[(row + j) * l + k];
        *offsetSteps++ = static_cast<int32_t>(diff);
        diff = 0;
        ++count;
      }
      diff += eP;
    }
    // Rewinds by one pass over l, leaving the distance from the last stored index back to row 0.
    // With eP 16 and l 4, storing indices 1 and 3 gives steps 16 and 32; if the next block starts
    // at index 0, its step is -48.
    diff -= static_cast<int64_t>(l) * eP;
    blockCounts[block] = count;
    row += height;
  }
  *offsetSteps = static_cast<int32_t>(diff);
}

// Needs weights packed with blockChannels 1; the streams carry no mark of their block size.
void packedSparseMatMulBlock1(float* C, const float* A, const float* values, size_t eSize,
                              const size_t* parameter, const float* postParameters,
                              const float* bias, const int32_t* blockCounts,
                              const int32_t* offsetSteps) {
  sparseFloat(C, A, values, eSize, parameter, postParameters, bias, blockCounts, offsetSteps, 1);
}

// Needs weights packed with blockChannels 4; the last h % 4 channels run as single-channel blocks.
void packedSparseMatMulBlock4(float* C, const float* A, const float* values, size_t eSize,
                              const size_t* parameter, const float* postParameters,
                              const float* bias, const int32_t* blockCounts,
                              const int32_t* offsetSteps) {
  sparseFloat(C, A, values, eSize, parameter, postParameters, bias, blockCounts, offsetSteps, 4);
}

void packedSparseInt8MatMulBlock1(int8_t* C, const int8_t* A, const int8_t* values,
                                  const size_t* parameter, const QuantizedPostParameters* post,
                                  const int32_t* blockCounts, const int32_t* offsetSteps) {
  sparseInt8(C, A, values, parameter, post, blockCounts, offsetSteps, 1);
}

void packedSparseInt8MatMulBlock4(int8_t* C, const int8_t* A, const int8_t* values,
                                  const size_t* parameter, const QuantizedPostParameters* post,
                                  const int32_t* blockCounts, const int32_t* offsetSteps) {
  sparseInt8(C, A, values, parameter, post, blockCounts, offsetSteps, 4);
}

}  // namespace Tavro
