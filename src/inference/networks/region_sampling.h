#pragma once

// What the cuts of regions.cc share: four-lane colour arithmetic, bilinear taps on a byte plane,
// BT.601 conversion, and the cuts themselves, one file for each way of sampling:
//  - region_turned_cuts.cc: any region over a grid of taps, one source of samples a pixel order;
//  - region_upright_yuv_cut.cc: an upright region of an NV12 or I420 frame over the same grid,
//    each frame row sampled once;
//  - region_area_cuts.cc: an upright region much larger than the input, each input pixel the
//    mean of its footprint (packed frames, then NV12 and I420).
// Inside the networks library only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inference/networks/regions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nexo::networks::sampling {

// Four float lanes, one colour and a spare: the compiler's generic vectors, SSE2 on x86-64 and
// plain code elsewhere. Each lane does the arithmetic of one channel as the scalar code would.
typedef float F4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));

// The four bytes at p as floats.
inline F4 Bytes4(const uint8_t* p) {
#if defined(__SSE2__)
  int32_t word;
  std::memcpy(&word, p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
#else
  return F4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
            static_cast<float>(p[3])};
#endif
}

// Four floats at p, which need not be aligned.
inline F4 Load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// Each lane held to 0..255, without branches.
inline F4 Clamp255(F4 v) {
  const F4 zero{}, full = zero + 255.0f;
  const F4 floored = v < zero ? zero : v;
  return floored > full ? full : floored;
}

// BT.601 video range to RGB, clamped, lane by lane: each lane's Y, U and V to its red, green and
// blue, added at `weight` (1 for a tap inside the frame, 0 outside).
inline void AddRgb(F4 y, F4 u, F4 v, F4 weight, F4* red, F4* green, F4* blue) {
  const F4 c = 1.164383f * (y - 16.0f), d = u - 128.0f, e = v - 128.0f;
  *red += weight * Clamp255(c + 1.596027f * e);
  *green += weight * Clamp255(c - 0.391762f * d - 0.812968f * e);
  *blue += weight * Clamp255(c + 2.017232f * d);
}

// The two pixels either side of coordinate `at` of a line of `size` pixels, held at its ends, and
// the weight of the second.
struct Span {
  int first, second;
  float weight;
};

// The floor of a coordinate inside a frame.
inline int Floor(double at) {
  const int i = static_cast<int>(at);
  return i - (static_cast<double>(i) > at);
}

inline Span SpanAt(double at, int size) {
  const int i = Floor(at);
  return {std::clamp(i, 0, size - 1), std::min(i + 1, size - 1),
          static_cast<float>(at - static_cast<double>(i))};
}

// Bilinear samples of one byte plane of `channels` interleaved channels, in its pixel-centre
// coordinates.
struct Plane {
  const uint8_t* data;
  int width, height, stride, channels;

  bool inside(double x, double y) const {
    return x >= -0.5 && y >= -0.5 && x <= width - 0.5 && y <= height - 0.5;
  }

  template <int kCount>
  void sample(double x, double y, float* out) const {
    const Span sx = SpanAt(x, width), sy = SpanAt(y, height);
    const uint8_t* r0 = data + static_cast<ptrdiff_t>(sy.first) * stride;
    const uint8_t* r1 = data + static_cast<ptrdiff_t>(sy.second) * stride;
    const int a = sx.first * channels, b = sx.second * channels;
    for (int c = 0; c < kCount; ++c) {
      const float top = r0[a + c] + sx.weight * (r0[b + c] - r0[a + c]);
      const float bottom = r1[a + c] + sx.weight * (r1[b + c] - r1[a + c]);
      out[c] = top + sy.weight * (bottom - top);
    }
  }
};

// A region over a grid of taps x taps bilinear samples per input pixel: at most this many a side.
inline constexpr int kMaxTaps = 4;

// The cuts: each fills `out` (height x width x 3) with the region; the caller checked the frame,
// the region and the sizes.
//
// Any region over a grid of `taps` x `taps` bilinear samples per input pixel, averaged.
void GridCut(const FrameView& frame, const Region& region, float* out, int width, int height,
             int taps);
// An upright region of an NV12 or I420 frame, sampled as GridCut samples it.
void UprightYuvCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                   int taps, CutScratch& scratch);
// An upright region of a packed frame, each input pixel the mean of its footprint.
void AreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
             CutScratch& scratch);
// The same of an NV12 or I420 frame.
void YuvAreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                CutScratch& scratch);

}  // namespace nexo::networks::sampling
