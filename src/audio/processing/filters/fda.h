// Filter design.

#pragma once

#include <vector>

namespace corvyn_apm {

// Three coefficients for each second-order section.
struct SecondOrderSections {
  std::vector<float> numerator;
  std::vector<float> denominator;
};

// An inverse Chebyshev low-pass of order/2 sections, each with unity gain at 0 Hz. From
// `stopband_edge`, a fraction of the sampling rate, it attenuates by at least `attenuation_db`.
SecondOrderSections Cheby2LowPass(int order, double stopband_edge, double attenuation_db);

}  // namespace corvyn_apm
