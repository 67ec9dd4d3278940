/*
 * Converts between 256-sample windows and 129-bin spectra on top of a packed real transform.
 */
#include "audio/processing/echo/aec_common.h"

#include <algorithm>

namespace corvyn_apm {

AecWindow Concatenate(std::span<const float, kAecBlockLength> older,
                      std::span<const float, kAecBlockLength> newer) {
  AecWindow window;
  std::ranges::copy(newer, std::ranges::copy(older, window.begin()).out);
  return window;
}

Spectrum AecFft::Forward(AecWindow samples, float scale) {
  fft_.Forward(samples);
  Spectrum spectrum;
  for (size_t k = 0; k < kAecBlockLength; k += kLanes<Float4>) {
    Complex<Float4> bin;
    LoadPairs(&samples[2 * k], bin.re, bin.im);
    spectrum.Set(k, bin * Splat<Float4>(scale));
  }
  // Bins 0 and 128 are purely real, so the packed form keeps the value of bin 128 in the imaginary
  // slot of bin 0. It moves to its own place here.
  spectrum.re.back() = spectrum.im.front();
  spectrum.im.front() = 0;
  return spectrum;
}

AecWindow AecFft::Inverse(const Spectrum& spectrum, float scale) {
  // The unscaled transforms there and back multiply by 128, which this takes out together with the
  // caller's scale.
  const float gain = 1 / (scale * kAecBlockLength);
  AecWindow samples;
  for (size_t k = 0; k < kAecBlockLength; k += kLanes<Float4>) {
    const auto bin = spectrum.At<Float4>(k);
    StorePairs(&samples[2 * k], gain * bin.re, gain * bin.im);
  }
  samples[1] = gain * spectrum.re.back();
  fft_.Inverse(samples);
  return samples;
}

Spectrum AecFft::Constrain(const Spectrum& response) {
  AecWindow taps = Inverse(response);
  std::fill(taps.begin() + kAecBlockLength, taps.end(), 0.f);
  return Forward(taps);
}

}  // namespace corvyn_apm
