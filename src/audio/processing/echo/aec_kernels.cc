/*
 * Holds the spectral arithmetic of the echo cancellers as one template, instantiated for single
 * floats and for lanes of four, and exposes each instance as a table of function pointers. The
 * adaptive filter calls filter_far, scale_error and adapt in that order for a block. For
 * suppression, update_coherence maintains the smoothed spectra from which coherence derives its
 * ratios, and overdrive shapes the gains that suppress applies. All state belongs to the callers,
 * apart from constant curves.
 */
#include "audio/processing/echo/aec_kernels.h"

#include <bit>
#include <cmath>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

// Keeps a silent far end from looking coherent with anything.
constexpr float kMinFarPower = 15;
constexpr float kDivergenceHysteresis = 1.05f;
// The power ratio of 13 dB, 10^1.3.
constexpr float kExtremeDivergence = 19.95f;

// The weight grows from 0.1 at bin 1 to 0.4 at bin 128, and the exponent from 1 at bin 0 to 2 at
// bin 128, with 1.5 at bin 32. is_low covers bins 0 to 63 and is stored as floats so that it loads
// into lanes like the others.
struct OverdriveCurves {
  OverdriveCurves() {
    const auto to_four_decimals = [](double x) {
      return static_cast<float>(std::round(x * 1e4) / 1e4);
    };
    for (size_t k = 0; k < kAecBins; ++k) {
      const auto bin = static_cast<double>(k);
      // Bin 0 is set apart because its square root would be of a negative number.
      weight[k] = k == 0 ? 0 : to_four_decimals(0.1 + 0.3 * std::sqrt((bin - 1) / (kAecBins - 2)));
      exponent[k] = to_four_decimals(1 + std::sqrt(bin / (kAecBins - 1)));
      is_low[k] = k < kAecBins / 2;
    }
  }

  AecBins weight, exponent, is_low;
};

float Power(float base, float exponent) { return std::pow(base, exponent); }

// 2^(exponent * log2(base)), with a polynomial for each of the two mantissas.
Float4 Power(Float4 base, Float4 exponent) {
  constexpr int kMantissaBits = 23;
  constexpr int kBias = 127;
  // Splits each base into a power of two and a mantissa m in [1, 2): 12 gives octave 3 and m =
  // 1.5. The series times (m - 1) approximates log2(m) and is exactly 0 at m = 1.
  const auto bits = std::bit_cast<Int4>(base);
  const auto octave = __builtin_convertvector((bits >> kMantissaBits) - kBias, Float4);
  const auto m =
      std::bit_cast<Float4>((bits & ((1 << kMantissaBits) - 1)) | (kBias << kMantissaBits));
  Float4 series = Splat<Float4>(-0.034436006f);
  for (const float c : {0.31821337f, -1.2315303f, 2.5988452f, -3.324199f, 3.11579f}) {
    series = series * m + c;
  }

  // The lower limit keeps the exponent field from going negative. A base of 0 has octave -127, so
  // with an exponent of 1 or more the scale below is 0 and so is the result.
  const Float4 p = Min(Max(exponent * (octave + (m - 1) * series), Splat<Float4>(-126.99999f)),
                       Splat<Float4>(129));
  // Rounding p - 0.5 works as a floor and leaves f between 0 and 1, where the polynomial
  // approximates 2^f. For p = -1.25, whole is -2 and f is 0.75.
  const Float4 whole = RoundToNearest(p - 0.5f);
  const Float4 f = p - whole;
  const Int4 scale = (__builtin_convertvector(whole, Int4) + kBias) << kMantissaBits;
  return std::bit_cast<Float4>(scale) * ((0.33718944f * f + 0.6576363f) * f + 1.0017247f);
}

template <typename Lanes>
struct Kernels {
  static Spectrum FilterFar(const SpectrumHistory& far, std::span<const Spectrum> filter) {
    Spectrum sum;
    for (size_t i = 0; i < filter.size(); ++i) {
      const Spectrum& x = far[i];
      const Spectrum& h = filter[i];
      ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
        sum.Set(k, sum.At<V>(k) + x.At<V>(k) * h.At<V>(k));
      });
    }
    return sum;
  }

  static void ScaleError(const AecBins& far_power, float threshold, float step, Spectrum& error) {
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      const auto normalized = error.At<V>(k) * (1 / (Load<V>(&far_power[k]) + kAecEpsilon));
      const V magnitude = Sqrt(Norm(normalized));
      // Shrinks the magnitude to the threshold but keeps the phase: 4e-6 against 1e-6 is
      // multiplied by about 0.25. The epsilon matters for zero bins, since the vector form
      // evaluates the division in all lanes.
      const V limit = magnitude > threshold ? threshold / (magnitude + kAecEpsilon) : Splat<V>(1);
      error.Set(k, normalized * (limit * step));
    });
  }

  static void AddGradient(const Spectrum& far, const Spectrum& error, float factor,
                          Spectrum& partition) {
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      partition.Set(k, partition.At<V>(k) + Conj(far.At<V>(k)) * error.At<V>(k) * Splat<V>(factor));
    });
  }

  static void Adapt(const SpectrumHistory& far, const Spectrum& error, AecFft& fft,
                    std::span<Spectrum> filter) {
    for (size_t i = 0; i < filter.size(); ++i) {
      Spectrum gradient;
      AddGradient(far[i], error, 1, gradient);
      // The cut is made on the gradient, not on the response. As the transform is linear, a
      // response that starts from zero still stays within 128 taps per partition. It costs two
      // transforms for each partition.
      const Spectrum step = fft.Constrain(gradient);
      Spectrum& h = filter[i];
      ForEachLanes<Lanes>(kAecBins,
                          [&]<typename V>(V, size_t k) { h.Set(k, h.At<V>(k) + step.At<V>(k)); });
    }
  }

  static float TotalEnergy(const Spectrum& spectrum) {
    return SumOverLanes<Lanes>(kAecBins,
                               [&]<typename V>(V, size_t k) { return Norm(spectrum.At<V>(k)); });
  }

  static void Overdrive(OverdriveTargets targets, float scaling, AecBins& gain) {
    // Built once per instantiation, on the first call.
    static const OverdriveCurves curves;
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      const V weight = Load<V>(&curves.weight[k]);
      const V threshold = Load<V>(&curves.is_low[k]) != 0 ? Splat<V>(targets.feedback)
                                                          : Splat<V>(targets.high_threshold);
      V h = Load<V>(&gain[k]);
      // With weight 0.4 and feedback 0.5, a gain of 0.9 above its threshold becomes 0.2 + 0.54 =
      // 0.74. Bin 0 has weight 0 and keeps its gain.
      h = h > threshold ? weight * targets.feedback + (1 - weight) * h : h;
      // Negative gains are raised to 0 first, as neither form of Power can take a negative base to
      // a fractional exponent.
      Store(&gain[k], Power(Max(h, V{}), scaling * Load<V>(&curves.exponent[k])));
    });
  }

  static void Suppress(const AecBins& gain, Spectrum& spectrum) {
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      spectrum.Set(k, spectrum.At<V>(k) * Load<V>(&gain[k]));
    });
  }

  static void UpdateCoherence(float rate, const Spectrum& error, const Spectrum& near,
                              const Spectrum& far, CoherenceState& state) {
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      // `rate` is the share of the new value, so a smaller one smooths over more blocks.
      const auto blend = [&](auto average, auto value) {
        return average * Splat<V>(1 - rate) + value * Splat<V>(rate);
      };
      const auto d = near.At<V>(k);
      const auto e = error.At<V>(k);
      const auto x = far.At<V>(k);
      Store(&state.sd[k], blend(Load<V>(&state.sd[k]), Norm(d)));
      Store(&state.se[k], blend(Load<V>(&state.se[k]), Norm(e)));
      Store(&state.sx[k], blend(Load<V>(&state.sx[k]), Max(Norm(x), Splat<V>(kMinFarPower))));
      state.sde.Set(k, blend(state.sde.At<V>(k), Conj(d) * e));
      state.sxd.Set(k, blend(state.sxd.At<V>(k), Conj(d) * x));
    });
    const float near_power = Sum(state.sd);
    const float error_power = Sum(state.se);
    // Once set, the flag clears only when the error power falls to near_power / 1.05 or less. With
    // a near power of 100, an error of 96 keeps it set but would not set it.
    state.diverged = (state.diverged ? kDivergenceHysteresis : 1) * error_power > near_power;
    state.extremely_diverged = error_power > kExtremeDivergence * near_power;
  }

  // Computes magnitude-squared coherence, close to 1 where two signals are linearly related. It
  // depends on the smoothing: for a single block the ratio would be 1 in every bin with power. The
  // epsilon makes the initial state, where se is 0, give 0.
  static void Coherence(const CoherenceState& state, AecBins& near_error, AecBins& near_far) {
    ForEachLanes<Lanes>(kAecBins, [&]<typename V>(V, size_t k) {
      const V sd = Load<V>(&state.sd[k]);
      Store(&near_error[k], Norm(state.sde.At<V>(k)) / (sd * Load<V>(&state.se[k]) + kAecEpsilon));
      Store(&near_far[k], Norm(state.sxd.At<V>(k)) / (sd * Load<V>(&state.sx[k]) + kAecEpsilon));
    });
  }

  static constexpr AecKernels kTable = {
      .filter_far = FilterFar,
      .scale_error = ScaleError,
      .adapt = Adapt,
      .add_gradient = AddGradient,
      .energy = TotalEnergy,
      .overdrive = Overdrive,
      .suppress = Suppress,
      .update_coherence = UpdateCoherence,
      .coherence = Coherence,
  };
};

}  // namespace

// Both tables are static, so callers may keep the reference. Every set other than kSse2 gets the
// plain form.
const AecKernels& AecKernelsFor(KernelSet set) {
  return set == KernelSet::kSse2 ? Kernels<Float4>::kTable : Kernels<float>::kTable;
}

}  // namespace corvyn_apm
