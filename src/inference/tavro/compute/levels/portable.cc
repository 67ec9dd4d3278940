// The portable members: every entry of both tables, in plain C++.
#include <bit>
#include <cstdint>

#include "inference/tavro/compute/block_kernels.h"
#include "inference/tavro/compute/int8_kernels.h"
#include "inference/tavro/compute/layout_kernels.h"
#include "inference/tavro/compute/levels/install_vector_kernels.h"
#include "inference/tavro/compute/matmul_kernels.h"
#include "inference/tavro/compute/sparse_kernels.h"
#include "inference/tavro/compute/vec4.h"

namespace Tavro::levels {
namespace {

// Fills the kernel tables with plain C++ entries, so that they work without any vector
// instructions. Each installPortable overload first resets its table, then stores function
// pointers; the CoreFunctions one also instantiates the shared vector kernels over PortableVec4.
// Two kernels have their bodies here: an exponential over blocks of eight floats, and the mapping
// of normalized grid coordinates to input pixel positions. Neither keeps state between calls.
void expBlocks8(float* dst, const float* src, const float offset[2], const float constants[8],
                size_t blockCount) {
  const float ln2 = constants[0], inverseLn2 = constants[1];
  for (size_t i = 0; i < 8 * blockCount; ++i) {
    float a = src[i] * offset[0];
    // The bound is the second choice, so a NaN, failing the comparison, takes it. Testing the
    // upper bound first would turn NaN into 87 instead.
    a = a > -87.0f ? a : -87.0f;  // NaN becomes -87
    a = a < 87.0f ? a : 87.0f;
    // The cast truncates toward zero, so r takes the sign of a: a = 1 gives k = 1 and r near
    // 0.307, a = -1 gives k = -1 and r near -0.307.
    const int32_t k = static_cast<int32_t>(a * inverseLn2);
    const float r = a - static_cast<float>(k) * ln2;
    const float p =
        ((((constants[7] * r + constants[6]) * r + constants[5]) * r + constants[4]) * r +
         constants[3]) *
            r +
        constants[2];
    // Adding k to the exponent field of 1.0f makes 2^k; a negative k works by unsigned wraparound,
    // as k = -1 gives 0x3f000000, which is 0.5. The clamp keeps k within ±125, so the exponent
    // field never overflows.
    const uint32_t bits = std::bit_cast<uint32_t>(1.0f) + (static_cast<uint32_t>(k) << 23);
    dst[i] = p * std::bit_cast<float>(bits) + offset[1];
  }
}

void gridSampleComputeCoordinates(float* dst, const float* grid, size_t inH, size_t inW,
                                  size_t outH, size_t outW, size_t gridRowStride,
                                  bool alignCorners) {
  // With inW = 4, x from -1 to 1 maps to 0 to 3 when corners align, and to -0.5 to 3.5 otherwise.
  const float d = alignCorners ? 1.0f : 0.0f, e = alignCorners ? 0.0f : 1.0f;
  const float width = static_cast<float>(inW) - d, height = static_cast<float>(inH) - d;
  for (size_t y = 0; y < outH; ++y) {
    // The grid's stride counts floats and may include padding; the output rows are packed.
    const float* in = grid + y * gridRowStride;
    float* out = dst + y * 2 * outW;
    for (size_t x = 0; x < outW; ++x) {
      out[2 * x] = ((in[2 * x] + 1.0f) * width - e) * 0.5f;
      out[2 * x + 1] = ((in[2 * x + 1] + 1.0f) * height - e) * 0.5f;
    }
  }
}

}  // namespace

void installPortable(CoreFunctions& t, VectorKernels& vectors) {
  t = CoreFunctions{};
  t.getMatMulPackMode = &getMatMulPackMode;
  t.getSparseMatMulPackMode = &getSparseMatMulPackMode;
  t.packMatMulA = &packMatMulA;
  t.packMatMulB = &packMatMulB;
  t.packSparseMatMulB = &packSparseMatMulB;
  t.packedSparseMatMulBlock1 = &packedSparseMatMulBlock1;
  t.packedSparseMatMulBlock4 = &packedSparseMatMulBlock4;
  t.bytes = 4;
  t.pack = 4;
  t.packC4Int16 = &packC4Planar<int16_t>;
  t.unpackC4Int16 = &unpackC4Planar<int16_t>;
  t.packC4FromChannelLastInt16 = &packC4ChannelLast<int16_t>;
  t.unpackC4ToChannelLastInt16 = &unpackC4ChannelLast<int16_t>;
  t.packC4Int8 = &packC4Planar<int8_t>;
  t.unpackC4Int8 = &unpackC4Planar<int8_t>;
  t.packC4FromChannelLastInt8 = &packC4ChannelLast<int8_t>;
  t.unpackC4ToChannelLastInt8 = &unpackC4ChannelLast<int8_t>;
  t.packC4 = &packC4Planar<float>;
  t.unpackC4 = &unpackC4Planar<float>;
  t.packC4FromChannelLast = &packC4ChannelLast<float>;
  t.unpackC4ToChannelLast = &unpackC4ChannelLast<float>;
  t.gridSampleComputeCoordinates = &gridSampleComputeCoordinates;
  t.strassenCostPenalty = 1.5f;
  installVectorKernels<simd::PortableVec4>(t, vectors);
  // Stored after the template install, so this body is the one that stays.
  vectors.expWithOffsetBlocks8 = &expBlocks8;
}

void installPortable(CoreInt8Functions& t) {
  // Clears whatever an earlier install stored, so a level's overrides must come after this call.
  t = CoreInt8Functions{};
  t.int8GemmKernel = &int8GemmKernel;
  t.int8GemmKernelFast = &int8GemmKernel;
  t.getInt8GemmUnits = &getInt8GemmUnits;
  t.chooseInt8Im2Col = &chooseInt8Im2Col;
  t.getSparseInt8PackMode = &sparsePackMode;
  t.packSparseInt8B = &packSparseBlocks;
  t.packedSparseInt8MatMulBlock1 = &packedSparseInt8MatMulBlock1;
  t.packedSparseInt8MatMulBlock4 = &packedSparseInt8MatMulBlock4;
  t.im2colChannelPlanarInt8 = &im2colChannelPlanarInt8;
  t.convDepthwiseLineInt8 = &convDepthwiseLineInt8;
  t.floatToInt8 = &floatToInt8;
  t.int8ToFloat = &int8ToFloat;
}

}  // namespace Tavro::levels
