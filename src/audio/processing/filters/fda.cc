/*
 * Designs a low-pass as second-order sections: it places each pole pair and zero pair in the
 * analog domain, then maps them to digital coefficients with the bilinear transform.
 */
#include "audio/processing/filters/fda.h"

#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

using Quadratic = std::array<double, 3>;

// From powers of s to powers of 1/z, with s = (1 - 1/z) / (1 + 1/z).
Quadratic Bilinear(const Quadratic& s) {
  // Both sides are multiplied by (1 + 1/z)^2, which cancels between numerator and denominator.
  return {s[0] + s[1] + s[2], 2 * (s[0] - s[2]), s[0] - s[1] + s[2]};
}

}  // namespace

SecondOrderSections Cheby2LowPass(int order, double stopband_edge, double attenuation_db) {
  // The bilinear transform bends the frequency axis; this undoes it at the edge, where 0.25 gives
  // tan(pi/4) = 1.
  const double warped_edge = std::tan(std::numbers::pi * stopband_edge);
  const double mu = std::acosh(DbToAmplitude(attenuation_db)) / order;

  SecondOrderSections sections;
  for (int k = 0; k < order / 2; ++k) {
    const double theta = (2 * k + 1) * std::numbers::pi / (2 * order);
    const std::complex<double> pole = warped_edge / std::complex(-std::sinh(mu) * std::sin(theta),
                                                                 std::cosh(mu) * std::cos(theta));
    // Theta stays below pi/2 because k < order / 2, so the cosine is never zero.
    const double zero = warped_edge / std::cos(theta);

    const Quadratic numerator = Bilinear({std::norm(pole), 0, std::norm(pole) / (zero * zero)});
    const Quadratic denominator = Bilinear({std::norm(pole), -2 * pole.real(), 1});
    for (size_t i = 0; i < numerator.size(); ++i) {
      // Dividing by denominator[0] makes a[0] equal 1, as DirectFormFilter assumes.
      sections.numerator.push_back(static_cast<float>(numerator[i] / denominator[0]));
      sections.denominator.push_back(static_cast<float>(denominator[i] / denominator[0]));
    }
  }
  return sections;
}

}  // namespace corvyn_apm
