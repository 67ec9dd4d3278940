// The kernels whose lanes never meet (element-wise, activation and the exponential, bias and
// clamp, per-channel, bilinear resampling, max and average pooling and the global average, the
// planar and C4 layout moves and the rows of a deconvolution, tiling or not), one body for every
// width: templates over a lane type L of
// wide_lanes.h (Lanes8 at the AVX levels, Lanes16 at AVX-512). Each runs whole registers, then one
// masked register for the rest, which reads and writes nothing past its count. Every lane rounds
// as the four-lane twin's does, a multiply and an add apart, so each member gives the twin's bits.
// Only templates over L are defined here: a plain inline function, compiled in one level's file,
// could stand in for another level's. Included only by the level files.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/levels/wide_lanes.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro::levels::wide {

// f(i) for each whole register at float i of `count`, two a step so that the loop's own steps
// do not hold up the registers', then f(i, n) for the n < kLanes left.
template <class L, class Whole, class Rest>
inline void byRegisters(size_t count, Whole whole, Rest rest) {
  size_t i = 0;
  for (; i + 2 * L::kLanes <= count; i += 2 * L::kLanes) {
    whole(i);
    whole(i + L::kLanes);
  }
  if (i + L::kLanes <= count) {
    whole(i);
    i += L::kLanes;
  }
  if (i < count) rest(i, static_cast<int>(count - i));
}

// out = f(v) over `count` floats of `in`.
template <class L, class F>
inline void mapLanes(float* out, const float* in, size_t count, F f) {
  byRegisters<L>(
      count, [&](size_t i) { L::store(out + i, f(L::load(in + i))); },
      [&](size_t i, int n) { L::storeFirst(out + i, n, f(L::loadFirst(in + i, n))); });
}

// The lane-wise binary operations; min and max keep the vector operand order, so that a NaN in
// either operand gives input 1's value.
struct Add {
  template <class L, class R>
  static R apply(R a, R b) {
    return L::add(a, b);
  }
};
struct Subtract {
  template <class L, class R>
  static R apply(R a, R b) {
    return L::sub(a, b);
  }
};
struct Multiply {
  template <class L, class R>
  static R apply(R a, R b) {
    return L::mul(a, b);
  }
};
struct Minimum {
  template <class L, class R>
  static R apply(R a, R b) {
    return L::min(a, b);
  }
};
struct Maximum {
  template <class L, class R>
  static R apply(R a, R b) {
    return L::max(a, b);
  }
};
struct SquaredDifference {
  template <class L, class R>
  static R apply(R a, R b) {
    const R d = L::sub(a, b);
    return L::mul(d, d);
  }
};

// A BinaryKernel: input 0 or 1 broadcast from its one value, or both read element by element.
template <class L, class Op>
void binaryLanes(void* out, const void* in0, const void* in1, int count, int broadcastIndex) {
  using R = typename L::R;
  const auto* a = static_cast<const float*>(in0);
  const auto* b = static_cast<const float*>(in1);
  auto* o = static_cast<float*>(out);
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  const auto op = [](R x, R y) { return Op::template apply<L>(x, y); };
  if (broadcastIndex == 0) {
    const R x = L::splat(a[0]);
    mapLanes<L>(o, b, n, [&](R y) { return op(x, y); });
  } else if (broadcastIndex == 1) {
    const R y = L::splat(b[0]);
    mapLanes<L>(o, a, n, [&](R x) { return op(x, y); });
  } else {
    byRegisters<L>(
        n, [&](size_t i) { L::store(o + i, op(L::load(a + i), L::load(b + i))); },
        [&](size_t i, int rest) {
          L::storeFirst(o + i, rest, op(L::loadFirst(a + i, rest), L::loadFirst(b + i, rest)));
        });
  }
}

// The kernel of a binary operation code (add 0, subtract 1, multiply 2, minimum 8, maximum 9,
// squared difference 14); null for the others.
template <class L>
BinaryKernel chooseBinaryLanes(int32_t code) {
  switch (code) {
    case 0:
      return &binaryLanes<L, Add>;
    case 1:
      return &binaryLanes<L, Subtract>;
    case 2:
      return &binaryLanes<L, Multiply>;
    case 8:
      return &binaryLanes<L, Minimum>;
    case 9:
      return &binaryLanes<L, Maximum>;
    case 14:
      return &binaryLanes<L, SquaredDifference>;
    default:
      return nullptr;
  }
}

// x <= -3 gives 0, x >= 3 gives x, otherwise ((x + 3) x) / 6; NaN stays NaN.
template <class L>
void hardSwish(float* dst, const float* src, size_t count) {
  using R = typename L::R;
  const R three = L::splat(3.0f), minusThree = L::splat(-3.0f), six = L::splat(6.0f);
  mapLanes<L>(dst, src, count, [&](R x) {
    const R ramp = L::div(L::mul(L::add(x, three), x), six);
    return L::selectAtMost(x, minusThree, L::zero(), L::selectAtMost(three, x, x, ramp));
  });
}

// v = 1 / (v + 1) and v = (1 - v) / (v + 1) in place, each rounded once as the twin's.
template <class L>
void logisticOfExp(float* v, size_t count) {
  using R = typename L::R;
  const R one = L::splat(1.0f);
  mapLanes<L>(v, v, count, [&](R e) { return L::div(one, L::add(e, one)); });
}

template <class L>
void tanhOfExp(float* v, size_t count) {
  using R = typename L::R;
  const R one = L::splat(1.0f);
  mapLanes<L>(v, v, count, [&](R e) { return L::div(L::sub(one, e), L::add(e, one)); });
}

// c = activation(c + addend), the activation's steps as the twin takes them (a null addend adds
// zeros, which turn a negative zero positive as the twin's sum does).
template <class L>
void fusedSum(float* c, const float* addend, size_t count, const FusedSum& sum) {
  using R = typename L::R;
  const auto run = [&](auto apply) {
    if (addend == nullptr) {
      mapLanes<L>(c, c, count, [&](R v) { return apply(L::add(v, L::zero())); });
      return;
    }
    byRegisters<L>(
        count,
        [&](size_t i) { L::store(c + i, apply(L::add(L::load(c + i), L::load(addend + i)))); },
        [&](size_t i, int n) {
          L::storeFirst(c + i, n,
                        apply(L::add(L::loadFirst(c + i, n), L::loadFirst(addend + i, n))));
        });
  };
  switch (sum.activation) {
    case FusedSum::Activation::kNone:
      run([](R v) { return v; });
      return;
    case FusedSum::Activation::kRelu: {
      const R slope = L::splat(sum.slope);
      run([slope](R v) { return L::selectNegative(v, L::mul(v, slope), v); });
      return;
    }
    case FusedSum::Activation::kClamp: {
      const R lower = L::splat(sum.minimum), upper = L::splat(sum.maximum);
      run([lower, upper](R v) { return L::max(lower, L::min(upper, L::add(v, L::zero()))); });
      return;
    }
    case FusedSum::Activation::kHardSwish:
      // The sum rounded as the sum step stores it, then the hard-swish step's own body on it.
      run([](R v) { return v; });
      hardSwish<L>(c, c, count);
      return;
  }
}

// v x scale + bias, block by block of C4 planes.
template <class L>
void scaleAndBiasC4(float* dst, const float* src, const float* bias, const float* scale,
                    size_t planeSize, size_t blockCount) {
  using R = typename L::R;
  for (size_t z = 0; z < blockCount; ++z) {
    const R s = L::repeat4(scale + kC4 * z), b = L::repeat4(bias + kC4 * z);
    const size_t at = z * planeSize * kC4;
    mapLanes<L>(dst + at, src + at, planeSize * kC4, [&](R v) { return L::add(L::mul(v, s), b); });
  }
}

// C = clamp(A + B x beta) on `height` rows of `width` C4 pixels, row y's bias the block at B + 4 y
// and postParameters[1] its multiplier, the clamp between postParameters[2] and [3].
template <class L>
void addBiasClamp(float* C, const float* A, const float* B, size_t width, size_t cStride,
                  size_t aStride, size_t height, const float postParameters[4]) {
  using R = typename L::R;
  const R beta = L::splat(postParameters[1]);
  const R lower = L::splat(postParameters[2]), upper = L::splat(postParameters[3]);
  for (size_t y = 0; y < height; ++y) {
    const R b = L::mul(L::repeat4(B + kC4 * y), beta);
    mapLanes<L>(C + y * cStride, A + y * aStride, width * kC4,
                [&](R v) { return L::max(lower, L::min(upper, L::add(v, b))); });
  }
}

// v below zero times its channel's slope, block by block of C4 planes.
template <class L>
void preluC4(float* dst, const float* src, const float* slope, size_t planeSize,
             size_t blockCount) {
  using R = typename L::R;
  for (size_t z = 0; z < blockCount; ++z) {
    const R s = L::repeat4(slope + kC4 * z);
    const size_t at = z * planeSize * kC4;
    mapLanes<L>(dst + at, src + at, planeSize * kC4,
                [&](R v) { return L::selectNegative(v, L::mul(v, s), v); });
  }
}

// e^(x offset[0]) + offset[1] over blockCount blocks of eight floats: x offset[0] held to
// [-87, 87] (NaN becomes -87), split as k ln 2 + r with k truncated, the polynomial of constants[2]
// to [7] in r (constants[0] is ln 2, [1] its inverse) times 2^k, each step rounded as the twin's.
template <class L>
void expBlocks8(float* dst, const float* src, const float offset[2], const float constants[8],
                size_t blockCount) {
  using R = typename L::R;
  const R scale = L::splat(offset[0]), shift = L::splat(offset[1]);
  const R ln2 = L::splat(constants[0]), inverseLn2 = L::splat(constants[1]);
  const R lower = L::splat(-87.0f), upper = L::splat(87.0f);
  mapLanes<L>(dst, src, 8 * blockCount, [&](R x) {
    const R a = L::min(L::max(L::mul(x, scale), lower), upper);
    const typename L::I k = L::truncate(L::mul(a, inverseLn2));
    const R r = L::sub(a, L::mul(L::toFloat(k), ln2));
    R p = L::add(L::mul(L::splat(constants[7]), r), L::splat(constants[6]));
    for (int c = 5; c >= 2; --c) p = L::add(L::mul(p, r), L::splat(constants[c]));
    return L::add(L::mul(p, L::powerOfTwo(k)), shift);
  });
}

// Two lines blended: result = bottom x f + top x (1 - f) over `count` floats.
template <class L>
void bilinearRows(float* result, const float* top, const float* bottom, float f, size_t count) {
  using R = typename L::R;
  const R near = L::splat(f), far = L::splat(1.0f - f);
  const auto blend = [&](R b, R t) { return L::add(L::mul(b, near), L::mul(t, far)); };
  byRegisters<L>(
      count, [&](size_t i) { L::store(result + i, blend(L::load(bottom + i), L::load(top + i))); },
      [&](size_t i, int n) {
        L::storeFirst(result + i, n, blend(L::loadFirst(bottom + i, n), L::loadFirst(top + i, n)));
      });
}

// Planar to C4 and back, kLanes pixels of a channel block at a time and a masked last run: the
// missing channels of a partial last block read as zeros, and only the existing ones are written
// back. Moves only, so the bits are the twin's.
template <class L>
void packC4(float* dst, const float* src, size_t area, size_t depth, const int32_t areaOffset[2]) {
  using R = typename L::R;
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  for (size_t z = 0; kC4 * z < depth; ++z) {
    const size_t channels = depth - kC4 * z < kC4 ? depth - kC4 * z : kC4;
    const float* c = src + kC4 * z * srcPlane;
    float* out = dst + kC4 * z * dstPlane;
    byRegisters<L>(
        area,
        [&](size_t x) {
          R r[4], p[4];
          for (size_t j = 0; j < 4; ++j)
            r[j] = j < channels ? L::load(c + j * srcPlane + x) : L::zero();
          L::toC4(r, p);
          for (int k = 0; k < 4; ++k) L::store(out + kC4 * x + k * L::kLanes, p[k]);
        },
        [&](size_t x, int n) {
          R r[4], p[4];
          for (size_t j = 0; j < 4; ++j) {
            r[j] = j < channels ? L::loadFirst(c + j * srcPlane + x, n) : L::zero();
          }
          L::toC4(r, p);
          // kC4 n floats of C4 pixels: the whole registers, then part of one.
          const int floats = kC4 * n;
          int k = 0;
          for (; (k + 1) * L::kLanes <= floats; ++k) L::store(out + kC4 * x + k * L::kLanes, p[k]);
          if (k * L::kLanes < floats) {
            L::storeFirst(out + kC4 * x + k * L::kLanes, floats - k * L::kLanes, p[k]);
          }
        });
  }
}

template <class L>
void unpackC4(float* dst, const float* src, size_t area, size_t depth,
              const int32_t areaOffset[2]) {
  using R = typename L::R;
  const size_t srcPlane = static_cast<size_t>(areaOffset[0]);
  const size_t dstPlane = static_cast<size_t>(areaOffset[1]);
  for (size_t z = 0; kC4 * z < depth; ++z) {
    const size_t channels = depth - kC4 * z < kC4 ? depth - kC4 * z : kC4;
    const float* in = src + kC4 * z * srcPlane;
    float* c = dst + kC4 * z * dstPlane;
    byRegisters<L>(
        area,
        [&](size_t x) {
          R p[4], r[4];
          for (int k = 0; k < 4; ++k) p[k] = L::load(in + kC4 * x + k * L::kLanes);
          L::fromC4(p, r);
          for (size_t j = 0; j < channels; ++j) L::store(c + j * dstPlane + x, r[j]);
        },
        [&](size_t x, int n) {
          R p[4], r[4];
          const int floats = kC4 * n;
          for (int k = 0; k < 4; ++k) {
            const int left = floats - k * L::kLanes;
            const float* at = in + kC4 * x + k * L::kLanes;
            p[k] =
                left >= L::kLanes ? L::load(at) : (left > 0 ? L::loadFirst(at, left) : L::zero());
          }
          L::fromC4(p, r);
          for (size_t j = 0; j < channels; ++j) L::storeFirst(c + j * dstPlane + x, n, r[j]);
        });
  }
}

// The shape of one pooled C4 plane's windows.
struct PoolWindow {
  int32_t iw, ih, kw, kh, strideW, strideH, padW, padH;
};

// Max pooling's window: every lane takes the maximum of its window in the window's order, starting
// from the four-lane twin's start value and with the window's value as the first operand, so that
// NaN and signed zeros come out as there; a window that reaches beyond the input reads the nearest
// edge pixels, as there.
template <class L>
struct MaxWindow {
  using R = typename L::R;
  static constexpr float kStart = -16777216.0f;

  static R begin() { return L::splat(kStart); }
  static R take(R value, R acc) { return L::max(value, acc); }
  static R finish(R acc) { return acc; }

  // Outputs `from` to `to` of a line at input row sy, each window position clamped into the input,
  // on four-lane registers: one C4 pixel each. One call a run: out of line, so that the plane's
  // loop keeps its registers and the pixels theirs.
  __attribute__((noinline)) void edges(const float* src, const PoolWindow& w, float* line,
                                       int32_t from, int32_t to, int32_t sy) const {
    for (int32_t ox = from; ox < to; ++ox) {
      __m128 best = _mm_set1_ps(kStart);
      if (w.iw > 0 && w.ih > 0) {
        const int32_t sx = ox * w.strideW - w.padW;
        for (int32_t fy = 0; fy < w.kh; ++fy) {
          const int32_t y = sy + fy < 0 ? 0 : (sy + fy >= w.ih ? w.ih - 1 : sy + fy);
          for (int32_t fx = 0; fx < w.kw; ++fx) {
            const int32_t x = sx + fx < 0 ? 0 : (sx + fx >= w.iw ? w.iw - 1 : sx + fx);
            best = _mm_max_ps(_mm_loadu_ps(src + kC4 * (y * w.iw + x)), best);
          }
        }
      }
      _mm_storeu_ps(line + kC4 * ox, best);
    }
  }
};

// Average pooling's window: every lane sums its window from zero in the window's order and takes
// the twin's reciprocal of the count, so that each output has the twin's bits. A window that
// reaches beyond the input sums the positions inside it and divides as the count mode says: 1 by
// the window clipped to the padded input, 2 by the positions summed.
template <class L>
struct AverageWindow {
  using R = typename L::R;

  R factor;      // the reciprocal of a whole window's kw x kh
  int32_t mode;  // 1 or 2, as above

  static R begin() { return L::zero(); }
  static R take(R value, R acc) { return L::add(acc, value); }
  R finish(R acc) const { return L::mul(acc, factor); }

  // Outputs `from` to `to` of a line at input row sy over the positions inside the input, as the
  // max window's edges.
  __attribute__((noinline)) void edges(const float* src, const PoolWindow& w, float* line,
                                       int32_t from, int32_t to, int32_t sy) const {
    const int32_t yStart = sy < 0 ? -sy : 0, yEnd = w.kh < w.ih - sy ? w.kh : w.ih - sy;
    const int32_t rows = yEnd > yStart ? yEnd - yStart : 0;
    const int32_t paddedRows = (w.ih + w.padH < sy + w.kh ? w.ih + w.padH : sy + w.kh) - sy;
    for (int32_t ox = from; ox < to; ++ox) {
      const int32_t sx = ox * w.strideW - w.padW;
      const int32_t xStart = sx < 0 ? -sx : 0, xEnd = w.kw < w.iw - sx ? w.kw : w.iw - sx;
      __m128 sum = _mm_setzero_ps();
      for (int32_t fy = yStart; fy < yEnd; ++fy) {
        for (int32_t fx = xStart; fx < xEnd; ++fx) {
          sum = _mm_add_ps(sum, _mm_loadu_ps(src + kC4 * ((sy + fy) * w.iw + sx + fx)));
        }
      }
      const int32_t columns = xEnd > xStart ? xEnd - xStart : 0;
      const int32_t paddedColumns = (w.iw + w.padW < sx + w.kw ? w.iw + w.padW : sx + w.kw) - sx;
      const int32_t divisor = mode == 1 ? paddedRows * paddedColumns : rows * columns;
      const __m128 out = divisor <= 0
                             ? _mm_setzero_ps()
                             : _mm_mul_ps(sum, _mm_set1_ps(1.0f / static_cast<float>(divisor)));
      _mm_storeu_ps(line + kC4 * ox, out);
    }
  }
};

// Pooling of a C4 plane through a window W of those above, L::kPixels neighbouring outputs a
// register wherever their windows lie in the input, each lane reduced in its window's order.
template <class L, class W>
struct WindowPool {
  using R = typename L::R;
  static constexpr int kPixels = L::kPixels;

  // kRegisters registers of kPixels outputs whose windows lie in the input, the first window at
  // `window`. A window two wide at stride two reads the pixels of a register's outputs as two
  // loads, whose pixels regroup into each tap's; any other window gathers each tap's pixels.
  template <int kRegisters>
  static void run(const float* window, const PoolWindow& w, const W& reduce, float* out) {
    R acc[kRegisters];
    for (int r = 0; r < kRegisters; ++r) acc[r] = W::begin();
    if (w.kw == 2 && w.strideW == 2) {
      for (int32_t fy = 0; fy < w.kh; ++fy) {
        const float* row = window + kC4 * fy * w.iw;
        for (int r = 0; r < kRegisters; ++r) {
          R even, odd;
          const float* near = row + 2 * L::kLanes * r;
          L::evenOddPixels(L::load(near), L::load(near + L::kLanes), even, odd);
          acc[r] = W::take(odd, W::take(even, acc[r]));
        }
      }
    } else {
      const ptrdiff_t step = kC4 * w.strideW;
      for (int32_t fy = 0; fy < w.kh; ++fy) {
        const float* row = window + kC4 * fy * w.iw;
        for (int32_t fx = 0; fx < w.kw; ++fx) {
          for (int r = 0; r < kRegisters; ++r) {
            acc[r] = W::take(L::gatherStrided(row + kC4 * fx + kPixels * r * step, step), acc[r]);
          }
        }
      }
    }
    for (int r = 0; r < kRegisters; ++r) L::store(out + L::kLanes * r, reduce.finish(acc[r]));
  }

  // The last `count` (< kPixels) outputs whose windows lie in the input in one register, its
  // missing outputs' pixels those of the first, stored under a mask. Out of line, as the edges.
  __attribute__((noinline)) static void rest(const float* window, const PoolWindow& w,
                                             const W& reduce, float* out, int count) {
    R acc = W::begin();
    for (int32_t fy = 0; fy < w.kh; ++fy) {
      const float* row = window + kC4 * fy * w.iw;
      for (int32_t fx = 0; fx < w.kw; ++fx) {
        const float* pixels[kPixels];
        for (int p = 0; p < kPixels; ++p) {
          pixels[p] = row + kC4 * ((p < count ? p : 0) * w.strideW + fx);
        }
        acc = W::take(L::gatherPixels(pixels), acc);
      }
    }
    L::storeFirst(out, kC4 * count, reduce.finish(acc));
  }

  static void plane(const float* src, float* dst, int32_t ow, int32_t oh, const PoolWindow& w,
                    const W& reduce) {
    // The outputs first to last whose windows lie in the input's width.
    int32_t first = 0;
    while (first < ow && first * w.strideW - w.padW < 0) ++first;
    int32_t end = ow;
    while (end > first && (end - 1) * w.strideW - w.padW + w.kw > w.iw) --end;
    const bool runs = w.iw > 0 && w.ih > 0 && w.kw > 0 && w.kh > 0 && w.strideW > 0;
    for (int32_t oy = 0; oy < oh; ++oy) {
      const int32_t sy = oy * w.strideH - w.padH;
      float* line = dst + kC4 * oy * ow;
      const bool inside = runs && sy >= 0 && sy + w.kh <= w.ih;
      if (!inside) {
        reduce.edges(src, w, line, 0, ow, sy);
        continue;
      }
      if (first > 0) reduce.edges(src, w, line, 0, first, sy);
      const float* row = src + kC4 * sy * w.iw;
      const auto windowOf = [&](int32_t o) { return row + kC4 * (o * w.strideW - w.padW); };
      int32_t ox = first;
      for (; ox + 4 * kPixels <= end; ox += 4 * kPixels) {
        run<4>(windowOf(ox), w, reduce, line + kC4 * ox);
      }
      for (; ox + kPixels <= end; ox += kPixels) run<1>(windowOf(ox), w, reduce, line + kC4 * ox);
      // The outputs left share a masked register, at every width: the same path at each.
      if (ox < end) {
        rest(windowOf(ox), w, reduce, line + kC4 * ox, end - ox);
        ox = end;
      }
      if (ox < ow) reduce.edges(src, w, line, ox, ow, sy);
    }
  }
};

template <class L>
void maxPoolC4(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
               int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
               int32_t padH) {
  const PoolWindow w{iw, ih, kw, kh, strideW, strideH, padW, padH};
  WindowPool<L, MaxWindow<L>>::plane(src, dst, ow, oh, w, MaxWindow<L>{});
}

// padType and countType as the twin reads them: countType when it is not 0, else 1 for padType 0
// and 2 for any other.
template <class L>
void averagePoolC4(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
                   int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
                   int32_t padH, int32_t padType, int32_t countType) {
  const PoolWindow w{iw, ih, kw, kh, strideW, strideH, padW, padH};
  const AverageWindow<L> reduce{L::splat(1.0f / static_cast<float>(kw * kh)),
                                countType != 0 ? countType : (padType == 0 ? 1 : 2)};
  WindowPool<L, AverageWindow<L>>::plane(src, dst, ow, oh, w, reduce);
}

// The global average of `count` C4 planes of `pixels` pixels each, plane k at in + k step and its
// average at out + k outStep: every lane summed in pixel order from zero and scaled by the
// reciprocal of the pixel count, as the twin does, so its bits are the twin's. The planes go side
// by side, kPixels a register and four registers a pass, so that their sums do not wait on each
// other; the last planes in one register, its missing planes read from the first.
template <class L>
struct GlobalAverage {
  using R = typename L::R;
  static constexpr int kPixels = L::kPixels;
  static constexpr int kRegisters = 4;

  template <int kCount>
  static void planes(const float* in, size_t step, float* out, size_t outStep, int planeCount,
                     size_t pixels, R factor) {
    const ptrdiff_t planeStep = static_cast<ptrdiff_t>(step);
    R sum[kCount];
    for (int r = 0; r < kCount; ++r) sum[r] = L::zero();
    for (size_t p = 0; p < pixels; ++p) {
      const float* pixel = in + kC4 * p;
      if (planeCount == kCount * kPixels) {
        for (int r = 0; r < kCount; ++r) {
          sum[r] = L::add(sum[r], L::gatherStrided(pixel + r * kPixels * planeStep, planeStep));
        }
      } else {
        const float* sources[kPixels];
        for (int i = 0; i < kPixels; ++i) sources[i] = pixel + (i < planeCount ? i : 0) * planeStep;
        sum[0] = L::add(sum[0], L::gatherPixels(sources));
      }
    }
    for (int r = 0; r < kCount; ++r) {
      float lanes[L::kLanes];
      L::store(lanes, L::mul(sum[r], factor));
      const int taken = planeCount - r * kPixels < kPixels ? planeCount - r * kPixels : kPixels;
      for (int i = 0; i < taken; ++i) {
        _mm_storeu_ps(out + (r * kPixels + i) * outStep, _mm_loadu_ps(lanes + kC4 * i));
      }
    }
  }

  static void run(const float* in, size_t step, float* out, size_t outStep, size_t count,
                  size_t pixels) {
    const R factor = L::splat(1.0f / static_cast<float>(pixels));
    constexpr size_t kPass = kRegisters * kPixels;
    size_t k = 0;
    for (; k + kPass <= count; k += kPass) {
      planes<kRegisters>(in + k * step, step, out + k * outStep, outStep, kPass, pixels, factor);
    }
    for (; k + kPixels <= count; k += kPixels) {
      planes<1>(in + k * step, step, out + k * outStep, outStep, kPixels, pixels, factor);
    }
    if (k < count) {
      planes<1>(in + k * step, step, out + k * outStep, outStep, static_cast<int>(count - k),
                pixels, factor);
    }
  }
};

template <class L>
void globalAverageC4(const float* in, size_t step, float* out, size_t outStep, size_t count,
                     size_t pixels) {
  GlobalAverage<L>::run(in, step, out, outStep, count, pixels);
}

// deconvolutionTileRow: two taps across as the pixels of two tap rows interleaved, kPixels input
// pixels a register and a masked last one; other widths one pixel at a time under a mask.
template <class L>
void deconvolutionTileRow(float* out, const float* taps, size_t tapStep, size_t width,
                          size_t kernelWidth, const float* bias, const float* postParameters) {
  using R = typename L::R;
  const R b = L::mul(L::repeat4(bias), L::splat(postParameters[1]));
  const R lower = L::splat(postParameters[2]), upper = L::splat(postParameters[3]);
  const auto finish = [&](R tap) {
    return L::max(lower, L::min(upper, L::add(L::add(L::zero(), tap), b)));
  };
  if (kernelWidth != 2) {
    for (size_t x = 0; x < width; ++x) {
      for (size_t j = 0; j < kernelWidth; ++j) {
        L::storeFirst(out + kC4 * (x * kernelWidth + j), kC4,
                      finish(L::loadFirst(taps + j * tapStep + kC4 * x, kC4)));
      }
    }
    return;
  }
  const float* second = taps + tapStep;
  R lo, hi;
  byRegisters<L>(
      width * kC4,
      [&](size_t i) {
        L::interleavePixels(finish(L::load(taps + i)), finish(L::load(second + i)), lo, hi);
        L::store(out + 2 * i, lo);
        L::store(out + 2 * i + L::kLanes, hi);
      },
      [&](size_t i, int n) {
        L::interleavePixels(finish(L::loadFirst(taps + i, n)), finish(L::loadFirst(second + i, n)),
                            lo, hi);
        // 2 n floats of output, n a multiple of four below kLanes.
        if (2 * n <= L::kLanes) {
          if (2 * n == L::kLanes) {
            L::store(out + 2 * i, lo);
          } else {
            L::storeFirst(out + 2 * i, 2 * n, lo);
          }
          return;
        }
        L::store(out + 2 * i, lo);
        L::storeFirst(out + 2 * i + L::kLanes, 2 * n - L::kLanes, hi);
      });
}

// deconvolutionScatterRow: each tap's run of input pixels kLanes floats a register and a masked
// last one where its outputs are adjacent, else kPixels outputs a register read and written
// `strideX` pixels apart and the last ones on four-lane registers. Each output adds its tap to
// what it holds, as the twin does.
template <class L>
void deconvolutionScatterRow(float* row, const float* taps, size_t tapStep, const int32_t* runs,
                             size_t kernelWidth, size_t strideX) {
  using R = typename L::R;
  for (size_t kx = kernelWidth; kx-- > 0;) {
    const int32_t* run = runs + 3 * kx;
    if (run[1] <= 0) continue;
    const size_t count = static_cast<size_t>(run[1]);
    const float* in = taps + kx * tapStep + kC4 * static_cast<size_t>(run[0]);
    float* out = row + kC4 * static_cast<size_t>(run[2]);
    if (strideX == 1) {
      byRegisters<L>(
          kC4 * count,
          [&](size_t i) { L::store(out + i, L::add(L::load(out + i), L::load(in + i))); },
          [&](size_t i, int n) {
            L::storeFirst(out + i, n, L::add(L::loadFirst(out + i, n), L::loadFirst(in + i, n)));
          });
      continue;
    }
    const ptrdiff_t step = static_cast<ptrdiff_t>(kC4 * strideX);
    size_t i = 0;
    for (; i + L::kPixels <= count; i += L::kPixels) {
      float* at = out + static_cast<ptrdiff_t>(i) * step;
      const R sum = L::add(L::gatherStrided(at, step), L::load(in + kC4 * i));
      L::scatterStrided(at, step, sum);
    }
    for (; i < count; ++i) {
      float* at = out + static_cast<ptrdiff_t>(i) * step;
      _mm_storeu_ps(at, _mm_add_ps(_mm_loadu_ps(at), _mm_loadu_ps(in + kC4 * i)));
    }
  }
}

// kPixels output pixels of a line resampled along its width per register: pixel j weighs the
// line's pixels positions[2j] and positions[2j + 1] by 1 - fractions[j] and fractions[j]. The
// last register's missing columns repeat the first one's pixels and are not written.
template <class L>
void bilinearColumnsC4(float* result, const float* line, const int32_t* positions,
                       const float* fractions, size_t columns) {
  using R = typename L::R;
  constexpr int kPixels = L::kPixels;
  const R one = L::splat(1.0f);
  const auto columnsAt = [&](size_t j, int count, const float* g) {
    const float* left[kPixels];
    const float* right[kPixels];
    for (int p = 0; p < kPixels; ++p) {
      const size_t at = 2 * (j + static_cast<size_t>(p < count ? p : 0));
      left[p] = line + positions[at] * kC4;
      right[p] = line + positions[at + 1] * kC4;
    }
    const R far = L::perPixel(g);
    return L::add(L::mul(L::gatherPixels(left), L::sub(one, far)),
                  L::mul(L::gatherPixels(right), far));
  };
  size_t j = 0;
  for (; j + kPixels <= columns; j += kPixels) {
    L::store(result + kC4 * j, columnsAt(j, kPixels, fractions + j));
  }
  if (j == columns) return;
  const int rest = static_cast<int>(columns - j);
  float g[kPixels] = {};
  for (int p = 0; p < rest; ++p) g[p] = fractions[j + p];
  L::storeFirst(result + kC4 * j, kC4 * rest, columnsAt(j, rest, g));
}

}  // namespace Tavro::levels::wide
