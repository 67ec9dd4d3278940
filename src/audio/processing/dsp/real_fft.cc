#include "audio/processing/dsp/real_fft.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "audio/processing/dsp/complex_lanes.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

// Below this the first stage has fewer butterflies than a vector has lanes.
constexpr size_t kMinVectorPoints = 16;
// Room behind each work array for the point that wraps around.
constexpr size_t kWorkPadding = 4;

// Complex points held as two arrays.
struct Points {
  float* re;
  float* im;

  template <typename V>
  Complex<V> At(size_t i) const {
    return {Load<V>(re + i), Load<V>(im + i)};
  }
  template <typename V>
  Complex<V> BackwardFrom(size_t i) const {
    return {LoadBackward<V>(re + i), LoadBackward<V>(im + i)};
  }
  template <typename V>
  void Set(size_t i, Complex<V> value) const {
    Store(re + i, value.re);
    Store(im + i, value.im);
  }
  // Exchanging the parts before and after a forward transform makes it an inverse one.
  Points Exchanged() const { return {im, re}; }
};

std::pair<Points, Points> WorkArrays(std::vector<float>& work) {
  float* const start = work.data();
  const size_t length = work.size() / 4;
  return {{start, start + length}, {start + 2 * length, start + 3 * length}};
}

template <typename V>
struct Butterfly {
  Complex<V> out[4];

  // Combines the points `quarter` apart from `first` on, then turns the last three results.
  Butterfly(Points in, size_t first, size_t quarter, const Complex<V> (&twiddles)[3]) {
    const auto a = in.At<V>(first);
    const auto b = in.At<V>(first + quarter);
    const auto c = in.At<V>(first + 2 * quarter);
    const auto d = in.At<V>(first + 3 * quarter);
    const auto turned = TimesI(b - d);
    out[0] = (a + c) + (b + d);
    out[1] = twiddles[0] * ((a - c) - turned);
    out[2] = twiddles[1] * ((a + c) - (b + d));
    out[3] = twiddles[2] * ((a - c) + turned);
  }
};

// A stage's twiddles are six rows of `groups` values: re and im of the powers 1, 2 and 3.
template <typename V>
void FirstStage(size_t groups, const float* table, Points in, Points out) {
  for (size_t p = 0; p < groups; p += kLanes<V>) {
    const auto row = [&](size_t r) { return Load<V>(table + r * groups + p); };
    const Butterfly<V> y(in, p, groups, {{row(0), row(1)}, {row(2), row(3)}, {row(4), row(5)}});
    StoreQuads(out.re + 4 * p, y.out[0].re, y.out[1].re, y.out[2].re, y.out[3].re);
    StoreQuads(out.im + 4 * p, y.out[0].im, y.out[1].im, y.out[2].im, y.out[3].im);
  }
}

template <typename V>
void MiddleStage(size_t groups, size_t stride, const float* table, Points in, Points out) {
  for (size_t p = 0; p < groups; ++p) {
    const auto row = [&](size_t r) { return Splat<V>(table[r * groups + p]); };
    const Complex<V> twiddles[] = {{row(0), row(1)}, {row(2), row(3)}, {row(4), row(5)}};
    for (size_t q = 0; q < stride; q += kLanes<V>) {
      const Butterfly<V> y(in, p * stride + q, groups * stride, twiddles);
      for (size_t r = 0; r < 4; ++r) out.Set((4 * p + r) * stride + q, y.out[r]);
    }
  }
}

template <typename V>
void LastRadix2Stage(size_t stride, Points data) {
  for (size_t q = 0; q < stride; q += kLanes<V>) {
    const auto a = data.At<V>(q);
    const auto b = data.At<V>(q + stride);
    data.Set(q, a + b);
    data.Set(q + stride, a - b);
  }
}

// A radix-4 transform that sorts itself by alternating between two arrays, so that no pass is
// spent on bit reversal. Returns the one that holds the result.
template <typename V>
Points ComplexTransform(size_t points, const float* table, Points data, Points spare) {
  size_t stride = 1;
  for (size_t groups = points / 4; groups > 0; groups /= 4) {
    if (stride == 1) {
      FirstStage<V>(groups, table, data, spare);
    } else {
      MiddleStage<V>(groups, stride, table, data, spare);
    }
    std::swap(data, spare);
    table += 6 * groups;
    stride *= 4;
  }
  if (stride < points) LastRadix2Stage<V>(stride, data);
  return data;
}

}  // namespace

RealFft::RealFft(size_t size, KernelSet kernels)
    : points_(size / 2),
      vectorized_(kernels == KernelSet::kSse2 && points_ >= kMinVectorPoints),
      work_(4 * (points_ + kWorkPadding)) {
  NEXO_CHECK(size >= 4 && std::has_single_bit(size));
  const auto angle = [](size_t k, size_t n) {
    return 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
  };
  for (size_t groups = points_ / 4; groups > 0; groups /= 4) {
    for (size_t row = 0; row < 6; ++row) {
      for (size_t p = 0; p < groups; ++p) {
        const double turn = angle((row / 2 + 1) * p, 4 * groups);
        stage_twiddles_.push_back(static_cast<float>(row % 2 ? -std::sin(turn) : std::cos(turn)));
      }
    }
  }
  for (size_t k = 0; k < points_; ++k) {
    cos_.push_back(static_cast<float>(std::cos(angle(k, size))));
    sin_.push_back(static_cast<float>(std::sin(angle(k, size))));
  }
}

void RealFft::Forward(std::span<float> data) {
  NEXO_CHECK(data.size() == size());
  vectorized_ ? ForwardWith<Float4>(data.data()) : ForwardWith<float>(data.data());
}

void RealFft::Inverse(std::span<float> data) {
  NEXO_CHECK(data.size() == size());
  vectorized_ ? InverseWith<Float4>(data.data()) : InverseWith<float>(data.data());
}

// Even samples go in as real parts and odd ones as imaginary parts. Points k and n/2 - k of the
// result give the spectra of the two halves, which one last butterfly joins.
template <typename V>
void RealFft::ForwardWith(float* data) {
  const size_t points = points_;
  const auto [samples, spare] = WorkArrays(work_);
  for (size_t j = 0; j < points; j += kLanes<V>) {
    Complex<V> pair;
    LoadPairs(data + 2 * j, pair.re, pair.im);
    samples.Set(j, pair);
  }

  const Points z = ComplexTransform<V>(points, stage_twiddles_.data(), samples, spare);
  z.Set(points, z.At<float>(0));

  const Points turns = {cos_.data(), sin_.data()};
  for (size_t k = 0; k < points; k += kLanes<V>) {
    const auto bin = z.At<V>(k);
    const auto mirror = Conj(z.BackwardFrom<V>(points - k));
    const auto sum = (bin + mirror) - TimesI(Conj(turns.At<V>(k)) * (bin - mirror));
    StorePairs(data + 2 * k, 0.5f * sum.re, -0.5f * sum.im);
  }
  data[1] = z.re[0] - z.im[0];
}

template <typename V>
void RealFft::InverseWith(float* data) {
  const size_t points = points_;
  const auto [z, bins] = WorkArrays(work_);
  for (size_t k = 0; k < points; k += kLanes<V>) {
    Complex<V> pair;
    LoadPairs(data + 2 * k, pair.re, pair.im);
    bins.Set(k, Conj(pair));
  }
  bins.im[0] = 0;
  bins.Set(points, Complex<float>{data[1], 0});

  const Points turns = {cos_.data(), sin_.data()};
  for (size_t k = 0; k < points; k += kLanes<V>) {
    const auto bin = bins.template At<V>(k);
    const auto mirror = Conj(bins.template BackwardFrom<V>(points - k));
    z.Set(k, ((bin + mirror) + TimesI(turns.At<V>(k) * (bin - mirror))) * Splat<V>(0.5f));
  }

  const Points samples =
      ComplexTransform<V>(points, stage_twiddles_.data(), z.Exchanged(), bins).Exchanged();
  for (size_t j = 0; j < points; j += kLanes<V>) {
    const auto pair = samples.At<V>(j);
    StorePairs(data + 2 * j, pair.re, pair.im);
  }
}

void UnpackFullSpectrum(std::span<const float> packed, std::span<float> real,
                        std::span<float> imaginary) {
  const size_t size = packed.size();
  real[0] = packed[0];
  real[size / 2] = packed[1];
  imaginary[0] = imaginary[size / 2] = 0;
  for (size_t k = 1; k < size / 2; ++k) {
    real[k] = real[size - k] = packed[2 * k];
    imaginary[k] = -packed[2 * k + 1];
    imaginary[size - k] = packed[2 * k + 1];
  }
}

}  // namespace corvyn_apm
