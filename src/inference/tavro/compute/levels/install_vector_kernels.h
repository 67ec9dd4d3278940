// Installs the vector kernel bodies over one vector type. Included only by the level files, each
// compiled for its own instruction set.
#pragma once

#include <type_traits>

#include "inference/tavro/compute/float_kernel_bodies.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro::levels {

template <int N>
using Constant = std::integral_constant<int, N>;

// make(Constant<alpha>) for the supported alphas 4, 6 and 8; null for any other.
template <class Kernel, class Make>
Kernel byAlpha(int32_t alpha, Make make) {
  switch (alpha) {
    case 4:
      return make(Constant<4>{});
    case 6:
      return make(Constant<6>{});
    case 8:
      return make(Constant<8>{});
    default:
      return nullptr;
  }
}

// make(Constant<alpha>, Constant<unit>) for the supported destination pairs: alpha 4 with unit 2
// or 3, alpha 6 with 2 to 5, alpha 8 with 2 to 7; null for any other.
template <class Kernel, class Make>
Kernel byAlphaAndUnit(int32_t alpha, int32_t unit, Make make) {
  auto units = [&](auto a, auto... u) -> Kernel {
    Kernel chosen = nullptr;
    ((chosen = unit == decltype(u)::value ? make(a, u) : chosen), ...);
    return chosen;
  };
  switch (alpha) {
    case 4:
      return units(Constant<4>{}, Constant<2>{}, Constant<3>{});
    case 6:
      return units(Constant<6>{}, Constant<2>{}, Constant<3>{}, Constant<4>{}, Constant<5>{});
    case 8:
      return units(Constant<8>{}, Constant<2>{}, Constant<3>{}, Constant<4>{}, Constant<5>{},
                   Constant<6>{}, Constant<7>{});
    default:
      return nullptr;
  }
}

// Two lines of tiles in one call, as two calls of the one-line transform (the members of levels
// without a wider vector).
template <class V>
struct WinogradLinePairs {
  template <int kAlpha>
  static void source(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    bodies::Winograd<V>::template source<kAlpha>(s0, d0, ss, ds);
    bodies::Winograd<V>::template source<kAlpha>(s1, d1, ss, ds);
  }
  template <int kAlpha, int kUnit>
  static void dest(const float* s0, const float* s1, float* d0, float* d1, size_t ss, size_t ds) {
    bodies::Winograd<V>::template dest<kAlpha, kUnit>(s0, d0, ss, ds);
    bodies::Winograd<V>::template dest<kAlpha, kUnit>(s1, d1, ss, ds);
  }
};

// The pair choosers over a Pairs type with the members of WinogradLinePairs.
template <class Pairs>
struct WinogradPairChoosers {
  static WinogradPairTransform source(int32_t alpha) {
    return byAlpha<WinogradPairTransform>(
        alpha, [](auto a) { return &Pairs::template source<decltype(a)::value>; });
  }
  static WinogradPairTransform dest(int32_t alpha, int32_t unit) {
    return byAlphaAndUnit<WinogradPairTransform>(alpha, unit, [](auto a, auto u) {
      return &Pairs::template dest<decltype(a)::value, decltype(u)::value>;
    });
  }
};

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
    bodies::Winograd<V>::template source<kAlpha>(s, d, ss, ds);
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
  // lane c at 16 c + t. Four tiles at a time, turned from tiles by lanes into lanes by tiles.
  template <int kAlpha>
  static void sourcePackRows(const float* source, float* destination, size_t destStride) {
    constexpr int kTiles = 16;
    for (int t = 0; t < kTiles; t += 4) {
      V out[4][kAlpha];
      for (int k = 0; k < 4; ++k) {
        V x[kAlpha];
        for (int j = 0; j < kAlpha; ++j) x[j] = V::load(source + 4 * (kTiles * j + t + k));
        bodies::Winograd<V>::template sourceOf<kAlpha>(x, out[k]);
      }
      for (int i = 0; i < kAlpha; ++i) {
        V lanes[4] = {out[0][i], out[1][i], out[2][i], out[3][i]};
        transpose4(lanes[0], lanes[1], lanes[2], lanes[3]);
        for (int c = 0; c < 4; ++c) lanes[c].store(destination + i * destStride + kTiles * c + t);
      }
    }
  }

  static WinogradTransform chooseSource(int32_t alpha, int32_t alpha2) {
    if (alpha != alpha2) return nullptr;
    return byAlpha<WinogradTransform>(alpha, [](auto a) { return &source<decltype(a)::value>; });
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
    logMissingSourceTransformPack(ePack, packCUnit);
    return nullptr;
  }

  template <int kAlpha, int kUnit>
  static void dest(const float* s, float* d, size_t ss, size_t ds) {
    bodies::Winograd<V>::template dest<kAlpha, kUnit>(s, d, ss, ds);
  }

  static WinogradTransform chooseDest(int32_t alpha, int32_t unit) {
    return byAlphaAndUnit<WinogradTransform>(
        alpha, unit, [](auto a, auto u) { return &dest<decltype(a)::value, decltype(u)::value>; });
  }
};

template <class V>
void installVectorKernels(CoreFunctions& t, VectorKernels& vectors) {
  using M = VectorMembers<V>;
  t.packedMatMul = &M::packedMatMul;
  t.packedMatMulRemain = &M::packedMatMulRemain;
  t.matMulColumnVector = &bodies::matMulColumnVector<V>;
  t.matMulRowVector = &bodies::matMulRowVector<V>;
  t.packC4 = &bodies::packC4Planar<V>;
  t.unpackC4 = &bodies::unpackC4Planar<V>;
  t.convDepthwiseUnit = &bodies::convDepthwiseUnit<V>;
  t.convDepthwiseLine = &bodies::convDepthwiseMiddle<V>;
  // The twin, for the levels' kernels to be held to: on four lanes the depthwise steps keep
  // their own border paths, which took half the time (SSE2, 1152 and 672 channels at 7 x 7 and
  // 14 x 14, 5 x 5 windows).
  t.convDepthwisePlanes = &bodies::convDepthwisePlanes<V>;
  t.depthwisePlaneWidth = 0;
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
  vectors.hardSwish = &bodies::hardSwish<V>;
  vectors.logisticOfExp = &bodies::logisticOfExp<V>;
  vectors.tanhOfExp = &bodies::tanhOfExp<V>;
  vectors.fusedSum = &bodies::fusedSum<V>;
  vectors.chooseBinaryLanes = &bodies::chooseBinaryLanes<V>;
  vectors.bilinearColumnsC4 = &bodies::bilinearColumnsC4<V>;
  vectors.bilinearRows = &bodies::bilinearRows<V>;
  vectors.deconvolutionTileRow = &bodies::deconvolutionTileRow<V>;
  vectors.deconvolutionScatterRow = &bodies::deconvolutionScatterRow<V>;
  vectors.globalAverageC4 = &bodies::globalAverageC4<V>;
  vectors.chooseWinogradSourcePair = &WinogradPairChoosers<WinogradLinePairs<V>>::source;
  vectors.chooseWinogradDestPair = &WinogradPairChoosers<WinogradLinePairs<V>>::dest;
}

}  // namespace Tavro::levels
