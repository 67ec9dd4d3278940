// Installs the vector kernel bodies over one vector type. Included only by the level files, each
// compiled for its own instruction set.
#pragma once

#include <cstdio>

#include "inference/tavro/compute/float_kernel_bodies.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro::levels {

template <class V>
struct VectorMembers {
  static void packedMatMul(float* C, const float* A, const float* B, const size_t* parameter,
                           const float* postParameters, const float* bias) {
    bodies::packedMatMulRemain<V>(C, A, B, 16, parameter, postParameters, bias, 16);
  }
  static void packedMatMulRemain(float* C, const float* A, const float* B, size_t eSize,
                                 const size_t* parameter, const float* postParameters,
                                 const float* bias) {
    bodies::packedMatMulRemain<V>(C, A, B, eSize, parameter, postParameters, bias,
                                  parameter[0] / sizeof(float));
  }
  static void strassenMerge(const float* c11, float* c12, float* c21, float* c22, const float* x,
                            size_t cStride, size_t eSub, size_t hSub) {
    bodies::combineFourC4<V>(c11, c12, c21, c22, x, cStride, eSub, hSub);
  }

  template <int kAlpha>
  static void source(const float* s, float* d, size_t ss, size_t ds) {
    if constexpr (kAlpha == 4) bodies::Winograd<V>::source4(s, d, ss, ds);
    if constexpr (kAlpha == 6) bodies::Winograd<V>::source6(s, d, ss, ds);
    if constexpr (kAlpha == 8) bodies::Winograd<V>::source8(s, d, ss, ds);
  }

  // The source transform of 12 tiles in one call, written as the operand of a product with
  // 12-pixel panels: tile t's alpha vectors lie at source + 4 alpha t; output row i holds, at
  // destination + i destStride, the 12 tiles' values of lane c at 12 c + t.
  template <int kAlpha>
  static void sourcePack(const float* source, float* destination, size_t destStride) {
    constexpr int kTiles = 12;
    float tile[kAlpha * 4];
    for (int t = 0; t < kTiles; ++t) {
      VectorMembers::source<kAlpha>(source + 4 * kAlpha * t, tile, 4, 4);
      for (int i = 0; i < kAlpha; ++i) {
        for (int c = 0; c < 4; ++c) destination[i * destStride + kTiles * c + t] = tile[4 * i + c];
      }
    }
  }

  // The source transform of 16 tiles in one call, in the layout of the float convolution's own
  // 16-pixel panels: tile t's vector i lies at source + 4 (16 i + t), each of the alpha vectors a
  // row of 16 tiles; output row i holds, at destination + i destStride, the 16 tiles' values of
  // lane c at 16 c + t.
  template <int kAlpha>
  static void sourcePackRows(const float* source, float* destination, size_t destStride) {
    constexpr int kTiles = 16;
    float tile[kAlpha * 4];
    for (int t = 0; t < kTiles; ++t) {
      VectorMembers::source<kAlpha>(source + 4 * t, tile, 4 * kTiles, 4);
      for (int i = 0; i < kAlpha; ++i) {
        for (int c = 0; c < 4; ++c) destination[i * destStride + kTiles * c + t] = tile[4 * i + c];
      }
    }
  }

  static WinogradTransform chooseSource(int32_t alpha, int32_t alpha2) {
    if (alpha != alpha2) return nullptr;
    switch (alpha) {
      case 4:
        return &source<4>;
      case 6:
        return &source<6>;
      case 8:
        return &source<8>;
      default:
        return nullptr;
    }
  }

  static WinogradTransformPack chooseSourcePack(int32_t alpha, int32_t alpha2, int32_t ePack,
                                                int32_t lPack, int32_t packCUnit) {
    if (ePack == 12 && lPack == 1 && packCUnit == 4 && alpha == alpha2) {
      switch (alpha) {
        case 4:
          return &sourcePack<4>;
        case 6:
          return &sourcePack<6>;
        case 8:
          return &sourcePack<8>;
        default:
          break;
      }
    }
    if (ePack == 16 && lPack == 1 && packCUnit == 4 && alpha == alpha2) {
      switch (alpha) {
        case 4:
          return &sourcePackRows<4>;
        case 6:
          return &sourcePackRows<6>;
        case 8:
          return &sourcePackRows<8>;
        default:
          break;
      }
    }
    std::fprintf(stderr, "Can not find function for ePack:%d, packCUnit:%d\n", ePack, packCUnit);
    return nullptr;
  }

  template <int kAlpha, int kUnit>
  static void dest(const float* s, float* d, size_t ss, size_t ds) {
    bodies::Winograd<V>::template dest<kAlpha, kUnit>(s, d, ss, ds);
  }

  static WinogradTransform chooseDest(int32_t alpha, int32_t unit) {
    switch (alpha * 16 + unit) {
      case 4 * 16 + 2:
        return &dest<4, 2>;
      case 4 * 16 + 3:
        return &dest<4, 3>;
      case 6 * 16 + 2:
        return &dest<6, 2>;
      case 6 * 16 + 3:
        return &dest<6, 3>;
      case 6 * 16 + 4:
        return &dest<6, 4>;
      case 6 * 16 + 5:
        return &dest<6, 5>;
      case 8 * 16 + 2:
        return &dest<8, 2>;
      case 8 * 16 + 3:
        return &dest<8, 3>;
      case 8 * 16 + 4:
        return &dest<8, 4>;
      case 8 * 16 + 5:
        return &dest<8, 5>;
      case 8 * 16 + 6:
        return &dest<8, 6>;
      case 8 * 16 + 7:
        return &dest<8, 7>;
      default:
        return nullptr;
    }
  }
};

template <class V>
void installVectorKernels(CoreFunctions& t, VectorKernels& vectors) {
  using M = VectorMembers<V>;
  t.packedMatMul = &M::packedMatMul;
  t.packedMatMulRemain = &M::packedMatMulRemain;
  t.matMulColumnVector = &bodies::matMulColumnVector<V>;
  t.matMulRowVector = &bodies::matMulRowVector<V>;
  t.convDepthwiseUnit = &bodies::convDepthwiseUnit<V>;
  t.convDepthwiseLine = &bodies::convDepthwiseMiddle<V>;
  t.addBiasClamp = &bodies::addBiasClamp<V>;
  t.matrixAdd = &bodies::blockAddC4<V>;
  t.matrixSub = &bodies::blockSubtractC4<V>;
  t.strassenMerge = &M::strassenMerge;
  t.scaleAndBiasC4 = &bodies::scaleAndBiasC4<V>;
  t.gridSampleInterpolateC4 = &bodies::gridSampleInterpolateC4<V>;
  t.copyC4Strided = &bodies::copyC4Strided<V>;
  t.addC4Strided = &bodies::addC4Strided<V>;
  t.chooseWinogradSourceTransform = &M::chooseSource;
  t.chooseWinogradSourceTransformPack = &M::chooseSourcePack;
  t.chooseWinogradDestTransform = &M::chooseDest;
  t.deconvDepthwiseUnit = &bodies::deconvDepthwiseUnit<V>;
  t.deconvDepthwiseLine = &bodies::deconvDepthwiseRow<V>;
  t.preluC4 = &bodies::preluC4<V>;
  t.averagePoolC4 = &bodies::averagePoolC4<V>;
  t.maxPoolC4 = &bodies::maxPoolC4<V>;
  vectors.blockProductC4 = &bodies::blockProductC4<V>;
}

}  // namespace Tavro::levels
