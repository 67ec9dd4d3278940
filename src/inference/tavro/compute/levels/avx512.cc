// The AVX-512 members: the packed product's panels on sixteen-lane registers, a whole 16-pixel row
// of A in one register and four channel blocks a tile, their weights broadcast from memory into
// the fused multiply-adds; a partial panel loads its pixels under a mask. The narrower tiles of the
// product's few pixels and the few-channel convolution are the AVX2 level's bodies with fused
// multiply-add. Compiled with AVX-512 F, BW, DQ and VL enabled; called only on a processor and an
// operating system that run them.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/compute/levels/packed_product.h"

namespace Tavro::levels {
namespace {

struct Fused512;

// The panel tile's lanes on sixteen-lane registers: sixteen sums of four blocks, a row of A and
// the weights' broadcasts, well within the 32 registers.
struct PanelLanes16 {
  using R = __m512;
  using Mask = __mmask16;
  static constexpr int kLanes = 16;
  static constexpr int kBlocks = 4;
  static Mask mask(size_t eSize, int) { return static_cast<Mask>((1u << eSize) - 1); }
  static R load(const float* p) { return _mm512_loadu_ps(p); }
  static R load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static R broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static R madd(R acc, R a, R b) { return _mm512_fmadd_ps(a, b, acc); }
  static R splat(float x) { return _mm512_set1_ps(x); }
  // The clamped sums of one block's four channels as 16 C4 pixels: within each 128-bit lane q
  // the four channels of pixels 4q to 4q + 3 are gathered, then the lanes are transposed.
  static void storeC4(float* c, const R r[4], R lower, R upper) {
    R v[4];
    for (int j = 0; j < 4; ++j) v[j] = _mm512_max_ps(_mm512_min_ps(r[j], upper), lower);
    const R t0 = _mm512_unpacklo_ps(v[0], v[1]), t1 = _mm512_unpackhi_ps(v[0], v[1]);
    const R t2 = _mm512_unpacklo_ps(v[2], v[3]), t3 = _mm512_unpackhi_ps(v[2], v[3]);
    // Lane q of p[i] is pixel 4q + i.
    const R p0 = _mm512_shuffle_ps(t0, t2, 0x44), p1 = _mm512_shuffle_ps(t0, t2, 0xEE);
    const R p2 = _mm512_shuffle_ps(t1, t3, 0x44), p3 = _mm512_shuffle_ps(t1, t3, 0xEE);
    const R u0 = _mm512_shuffle_f32x4(p0, p1, 0x44), u1 = _mm512_shuffle_f32x4(p2, p3, 0x44);
    const R u2 = _mm512_shuffle_f32x4(p0, p1, 0xEE), u3 = _mm512_shuffle_f32x4(p2, p3, 0xEE);
    _mm512_storeu_ps(c, _mm512_shuffle_f32x4(u0, u1, 0x88));
    _mm512_storeu_ps(c + 16, _mm512_shuffle_f32x4(u0, u1, 0xDD));
    _mm512_storeu_ps(c + 32, _mm512_shuffle_f32x4(u2, u3, 0x88));
    _mm512_storeu_ps(c + 48, _mm512_shuffle_f32x4(u2, u3, 0xDD));
  }
};

struct Fused512 {
  static __m256 madd(__m256 acc, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, b, acc); }
  static __m128 madd(__m128 acc, __m128 a, __m128 b) { return _mm_fmadd_ps(a, b, acc); }
  using Panel = PanelLanes16;
};

}  // namespace

TAVRO_INSTALL_ON_ANY_PROCESSOR void installAvx512(CoreFunctions& table, VectorKernels& vectors) {
  product::install<Fused512>(table, vectors);
}

}  // namespace Tavro::levels
