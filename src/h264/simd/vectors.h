// The vector types that the kernel bodies are written in.
//
// Every file under levels/ compiles the bodies with its own instruction-set flag, and this header
// adapts to that flag: `Widest` is the widest vector there is, and what SSE2 lacks is emulated.
// Everything here and in the bodies lies in an unnamed namespace and calls no library function but
// memcpy. Otherwise the linker could keep an AVX2 copy of a function for all levels.
//
// A vector has no lane type of its own. The operators work on 16-bit lanes; functions carry their
// lane width in their name. Whatever moves lanes does so within each 128-bit half.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define SIMD_INLINE [[gnu::always_inline]] inline
#define SIMD_UNROLL _Pragma("GCC unroll 16")

namespace h264::simd {
namespace {

struct V128 {
  static constexpr int kBytes = 16, kWords = 8, kHalves = 1;

  static V128 Zero() { return {_mm_setzero_si128()}; }
  static V128 Splat8(int value) { return {_mm_set1_epi8(static_cast<char>(value))}; }
  static V128 Splat16(int value) { return {_mm_set1_epi16(static_cast<int16_t>(value))}; }
  static V128 Splat32(int value) { return {_mm_set1_epi32(value)}; }
  static V128 Load(const void* p) { return {_mm_loadu_si128(static_cast<const __m128i*>(p))}; }
  void Store(void* p) const { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  // As many of the two halves as the vector holds.
  static V128 Join(V128 low, V128) { return low; }
  V128 Half(int) const { return *this; }

  __m128i v;
};

#ifdef __AVX2__
struct V256 {
  static constexpr int kBytes = 32, kWords = 16, kHalves = 2;

  static V256 Zero() { return {_mm256_setzero_si256()}; }
  static V256 Splat8(int value) { return {_mm256_set1_epi8(static_cast<char>(value))}; }
  static V256 Splat16(int value) { return {_mm256_set1_epi16(static_cast<int16_t>(value))}; }
  static V256 Splat32(int value) { return {_mm256_set1_epi32(value)}; }
  static V256 Load(const void* p) { return {_mm256_loadu_si256(static_cast<const __m256i*>(p))}; }
  void Store(void* p) const { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V256 Join(V128 low, V128 high) { return {_mm256_set_m128i(high.v, low.v)}; }
  V128 Half(int index) const {
    return {index == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1)};
  }

  __m256i v;
};
using Widest = V256;
#define SIMD_IF_AVX2(...) __VA_ARGS__
#else
using Widest = V128;
#define SIMD_IF_AVX2(...)
#endif

// The vector for work that fills the widest one only under some condition.
template <bool kWide>
using WidestIf = std::conditional_t<kWide, Widest, V128>;

#define SIMD_BINARY_AS(name, narrow, wide)                                   \
  SIMD_INLINE V128 name(V128 a, V128 b) { return {_mm_##narrow(a.v, b.v)}; } \
  SIMD_IF_AVX2(SIMD_INLINE V256 name(V256 a, V256 b) { return {_mm256_##wide(a.v, b.v)}; })
#define SIMD_BINARY(name, intrinsic) SIMD_BINARY_AS(name, intrinsic, intrinsic)
#define SIMD_SHIFT(name, intrinsic)                                                \
  SIMD_INLINE V128 name(V128 a, int bits) { return {_mm_##intrinsic(a.v, bits)}; } \
  SIMD_IF_AVX2(SIMD_INLINE V256 name(V256 a, int bits) { return {_mm256_##intrinsic(a.v, bits)}; })

// clang-format off
SIMD_BINARY_AS(operator&, and_si128, and_si256)
SIMD_BINARY_AS(operator|, or_si128, or_si256)
SIMD_BINARY_AS(operator^, xor_si128, xor_si256)
SIMD_BINARY(operator+, add_epi16)
SIMD_BINARY(operator-, sub_epi16)
SIMD_BINARY(operator*, mullo_epi16)
SIMD_BINARY(operator>, cmpgt_epi16)  // A mask.
SIMD_SHIFT(operator<<, slli_epi16)
SIMD_SHIFT(operator>>, srai_epi16)
SIMD_SHIFT(ShiftRightU16, srli_epi16)
SIMD_BINARY(AddSaturated16, adds_epi16)
SIMD_BINARY(AddSaturatedU16, adds_epu16)
SIMD_BINARY(MulHighU16, mulhi_epu16)
SIMD_BINARY(MulAddPairs16, madd_epi16)  // Into 32-bit lanes.
SIMD_BINARY(AverageU16, avg_epu16)
SIMD_BINARY(Min16, min_epi16)
SIMD_BINARY(Max16, max_epi16)
SIMD_BINARY(Add32, add_epi32)
SIMD_BINARY(Sub32, sub_epi32)
SIMD_SHIFT(ShiftLeft32, slli_epi32)
SIMD_SHIFT(ShiftRight32, srai_epi32)
SIMD_SHIFT(ShiftRightU32, srli_epi32)
SIMD_SHIFT(ShiftRightU64, srli_epi64)
SIMD_BINARY(AverageU8, avg_epu8)
SIMD_BINARY(Sub8, sub_epi8)
SIMD_BINARY(SubSaturatedU8, subs_epu8)
SIMD_BINARY(MaxU8, max_epu8)
SIMD_BINARY(Equal8, cmpeq_epi8)
SIMD_BINARY(SadU8, sad_epu8)  // Eight bytes into each 64-bit lane.
SIMD_BINARY(PackU8, packus_epi16)  // The packs saturate.
SIMD_BINARY(Pack8, packs_epi16)
SIMD_BINARY(Pack16, packs_epi32)
SIMD_BINARY(ZipLow8, unpacklo_epi8)
SIMD_BINARY(ZipHigh8, unpackhi_epi8)
SIMD_BINARY(ZipLow16, unpacklo_epi16)
SIMD_BINARY(ZipHigh16, unpackhi_epi16)
SIMD_BINARY(ZipLow32, unpacklo_epi32)
SIMD_BINARY(ZipHigh32, unpackhi_epi32)
SIMD_BINARY(ZipLow64, unpacklo_epi64)
SIMD_BINARY(ZipHigh64, unpackhi_epi64)
// clang-format on

#ifdef __AVX2__
SIMD_INLINE V256 ZipLowHalves(V256 a, V256 b) {
  return {_mm256_permute2x128_si256(a.v, b.v, 0x20)};
}
SIMD_INLINE V256 ZipHighHalves(V256 a, V256 b) {
  return {_mm256_permute2x128_si256(a.v, b.v, 0x31)};
}
#endif

// The top bit of every byte.
SIMD_INLINE uint32_t ByteMask(V128 a) { return _mm_movemask_epi8(a.v); }
SIMD_IF_AVX2(SIMD_INLINE uint32_t ByteMask(V256 a) { return _mm256_movemask_epi8(a.v); })

#ifdef __SSSE3__
inline constexpr bool kHasSsse3 = true;

// clang-format off
SIMD_BINARY(Shuffle8, shuffle_epi8)  // An index with its top bit set gives 0.
SIMD_BINARY(MulAddPairs8, maddubs_epi16)  // Unsigned samples by signed weights, into 16-bit lanes.
SIMD_BINARY(WithSignOf16, sign_epi16)  // Unspecified where the second operand is 0.
SIMD_INLINE V128 Abs16(V128 a) { return {_mm_abs_epi16(a.v)}; }
SIMD_IF_AVX2(SIMD_INLINE V256 Abs16(V256 a) { return {_mm256_abs_epi16(a.v)}; })
// clang-format on
#else
inline constexpr bool kHasSsse3 = false;

SIMD_INLINE V128 MulAddPairs8(V128 samples, V128 weights) {
  return (samples & V128::Splat16(0xff)) * (weights << 8 >> 8) +
         ShiftRightU16(samples, 8) * (weights >> 8);
}
SIMD_INLINE V128 WithSignOf16(V128 a, V128 sign) { return (a ^ (sign >> 15)) - (sign >> 15); }
SIMD_INLINE V128 Abs16(V128 a) { return Max16(a, V128::Zero() - a); }
#endif

// Weights for MulAddPairs8 and MulAddPairs16.
template <typename V>
SIMD_INLINE V BytePairs(int first, int second) {
  return V::Splat16((first & 0xff) | second << 8);
}
template <typename V>
SIMD_INLINE V WordPairs(int first, int second) {
  return V::Splat32((first & 0xffff) | second << 16);
}

template <typename V>
SIMD_INLINE V Repeat(V128 half) {
  return V::Join(half, half);
}

template <typename V>
SIMD_INLINE V Select(V mask, V if_set, V if_clear) {
  return if_clear ^ (mask & (if_set ^ if_clear));
}

template <typename V>
SIMD_INLINE V AbsDiffU8(V a, V b) {
  return SubSaturatedU8(a, b) | SubSaturatedU8(b, a);
}

template <typename V>
SIMD_INLINE V RoundShift16(V a, int bits) {
  return (a + V::Splat16(1 << (bits - 1))) >> bits;
}

// Keeps the low 16 bits of every 32-bit lane.
template <typename V>
SIMD_INLINE V Truncate16(V low, V high) {
  return Pack16(ShiftRight32(ShiftLeft32(low, 16), 16), ShiftRight32(ShiftLeft32(high, 16), 16));
}

// A vector whose operators work on 32-bit lanes.
template <typename V>
struct Lanes32 {
  static Lanes32 FromLowWords(V words) { return {ShiftRight32(ZipLow16(words, words), 16)}; }
  static Lanes32 FromHighWords(V words) { return {ShiftRight32(ZipHigh16(words, words), 16)}; }
  Lanes32 operator+(Lanes32 other) const { return {Add32(lanes, other.lanes)}; }
  Lanes32 operator-(Lanes32 other) const { return {Sub32(lanes, other.lanes)}; }
  Lanes32 operator>>(int bits) const { return {ShiftRight32(lanes, bits)}; }

  V lanes;
};

// ---- Reductions ----

SIMD_INLINE int32_t First32(V128 a) { return _mm_cvtsi128_si32(a.v); }

template <typename V>
SIMD_INLINE V128 AddHalves32(V a) {
  return V::kHalves == 1 ? a.Half(0) : Add32(a.Half(0), a.Half(1));
}

// Of 64-bit lanes that hold 32-bit values, as SadU8 leaves them.
template <typename V>
SIMD_INLINE int32_t Sum64(V a) {
  const V128 half = AddHalves32(a);
  return First32(Add32(half, ZipHigh64(half, half)));
}

template <typename V>
SIMD_INLINE int32_t Sum32(V a) {
  return Sum64(Add32(a, ShiftRightU64(a, 32)));
}

// The even 32-bit lanes of `a`, then those of `b`.
SIMD_INLINE V128 EvenLanes32(V128 a, V128 b) {
  return {_mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a.v), _mm_castsi128_ps(b.v), _MM_SHUFFLE(2, 0, 2, 0)))};
}

// ---- Memory: nothing needs alignment, and exactly the named bytes are touched ----

// Into the low bytes; the rest is zero.
template <int kCount>
SIMD_INLINE V128 LoadBytes(const void* p) {
  if constexpr (kCount == 16) {
    return V128::Load(p);
  } else if constexpr (kCount == 8) {
    return {_mm_loadl_epi64(static_cast<const __m128i_u*>(p))};
  } else {
    std::conditional_t<kCount == 4, int32_t, uint16_t> bytes;
    std::memcpy(&bytes, p, kCount);
    return {_mm_cvtsi32_si128(bytes)};
  }
}

template <int kCount>
SIMD_INLINE void StoreBytes(void* p, V128 a) {
  if constexpr (kCount == 16) {
    a.Store(p);
  } else {
    const int64_t bytes = _mm_cvtsi128_si64(a.v);
    std::memcpy(p, &bytes, kCount);
  }
}

#ifdef __AVX2__
// Four or eight bytes, repeated all over each half. Broadcasting loads and a blend need no shuffle.
template <int kCount>
SIMD_INLINE V256 LoadRepeated(const uint8_t* low, const uint8_t* high) {
  const auto broadcast = [](const uint8_t* p) {
    return kCount == 8 ? _mm256_broadcastq_epi64(LoadBytes<kCount>(p).v)
                       : _mm256_broadcastd_epi32(LoadBytes<kCount>(p).v);
  };
  return {_mm256_blend_epi32(broadcast(low), broadcast(high), 0xf0)};
}
#endif

// `kCount` bytes into the start of each half of the vector, whose rest is unspecified. The second
// half's lie `apart` bytes further on.
template <int kCount, typename V>
SIMD_INLINE V LoadHalves(const void* p, ptrdiff_t apart) {
  const auto* bytes = static_cast<const uint8_t*>(p);
#ifdef __AVX2__
  if constexpr (V::kHalves == 2 && kCount < 16) return LoadRepeated<kCount>(bytes, bytes + apart);
#endif
  if constexpr (V::kHalves == 2) {
    return V::Join(LoadBytes<kCount>(p), LoadBytes<kCount>(bytes + apart));
  }
  return Repeat<V>(LoadBytes<kCount>(p));
}

template <int kCount, typename V>
SIMD_INLINE void StoreHalves(void* p, ptrdiff_t apart, V a) {
  StoreBytes<kCount>(p, a.Half(0));
  if constexpr (V::kHalves == 2) StoreBytes<kCount>(static_cast<uint8_t*>(p) + apart, a.Half(1));
}

// As many rows of `kWidth` samples as fill the vector.
template <int kWidth, typename V>
SIMD_INLINE V LoadRows(const uint8_t* p, ptrdiff_t stride) {
  if constexpr (kWidth == 16) {
    return LoadHalves<16, V>(p, stride);
  } else if constexpr (kWidth == 8) {
    return ZipLow64(LoadHalves<8, V>(p, 2 * stride), LoadHalves<8, V>(p + stride, 2 * stride));
  } else {
    const auto row = [=](int y) { return LoadHalves<4, V>(p + y * stride, 4 * stride); };
    return ZipLow64(ZipLow32(row(0), row(1)), ZipLow32(row(2), row(3)));
  }
}

template <typename V>
SIMD_INLINE V WidenLow(V bytes) {
  return ZipLow8(bytes, V::Zero());
}
template <typename V>
SIMD_INLINE V WidenHigh(V bytes) {
  return ZipHigh8(bytes, V::Zero());
}

// One sample into every 16-bit lane.
template <typename V>
SIMD_INLINE V LoadWidened(const uint8_t* p) {
#ifdef __AVX2__
  if constexpr (V::kHalves == 2) return V{_mm256_cvtepu8_epi16(V128::Load(p).v)};
#endif
  return Repeat<V>(WidenLow(LoadBytes<8>(p)));
}

// Clips every 16-bit lane to a sample; the samples lie in the low bytes.
template <typename V>
SIMD_INLINE V128 Narrow(V words) {
  return PackU8(words.Half(0), words.Half(1));
}

// ---- Transposition, within each half ----

// Each of the four vectors holds a row of two 4x4 blocks of words that lie side by side. Afterwards
// x[0] and x[1] hold the left block column by column, x[2] and x[3] the right one.
template <typename V>
SIMD_INLINE void GatherColumns4x4(V (&x)[4]) {
  const V left01 = ZipLow16(x[0], x[1]), right01 = ZipHigh16(x[0], x[1]);
  const V left23 = ZipLow16(x[2], x[3]), right23 = ZipHigh16(x[2], x[3]);
  x[0] = ZipLow32(left01, left23);
  x[1] = ZipHigh32(left01, left23);
  x[2] = ZipLow32(right01, right23);
  x[3] = ZipHigh32(right01, right23);
}

// From two blocks one after the other to two blocks side by side.
template <typename V>
SIMD_INLINE void SideBySide4x4(V (&x)[4]) {
  const V left01 = x[0], left23 = x[1];
  x[0] = ZipLow64(left01, x[2]);
  x[1] = ZipHigh64(left01, x[2]);
  x[2] = ZipLow64(left23, x[3]);
  x[3] = ZipHigh64(left23, x[3]);
}

template <typename V>
SIMD_INLINE void Transpose(V (&x)[4]) {
  GatherColumns4x4(x);
  SideBySide4x4(x);
}

template <typename V>
SIMD_INLINE void Transpose(V (&x)[8]) {
  V upper[4] = {x[0], x[1], x[2], x[3]};
  V lower[4] = {x[4], x[5], x[6], x[7]};
  GatherColumns4x4(upper);
  GatherColumns4x4(lower);
  for (int i = 0; i < 4; ++i) {
    x[2 * i] = ZipLow64(upper[i], lower[i]);
    x[2 * i + 1] = ZipHigh64(upper[i], lower[i]);
  }
}

// From eight rows of eight bytes to four vectors of two columns each.
template <typename V>
SIMD_INLINE void TransposeBytes8x8(const V (&rows)[8], V (&columns)[4]) {
  for (int i = 0; i < 4; ++i) columns[i] = ZipLow8(rows[2 * i], rows[2 * i + 1]);
  GatherColumns4x4(columns);
}

}  // namespace
}  // namespace h264::simd
