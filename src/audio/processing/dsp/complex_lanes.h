/*
 * Provides complex arithmetic that works the same on single values and on four lanes at once,
 * since every operation acts on whole `re` and `im` members.
 */
#pragma once

#include "audio/processing/dsp/lanes.h"

namespace corvyn_apm {

// One complex number (V = float) or four (V = Float4).
template <typename V>
struct Complex {
  V re;
  V im;

  friend Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
  friend Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
  friend Complex operator*(Complex a, V gain) { return {a.re * gain, a.im * gain}; }
  friend Complex operator*(Complex a, Complex b) {
    // (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10.
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  }
  friend Complex Conj(Complex a) { return {a.re, -a.im}; }
  // A quarter turn without multiplying: 3 + 4i becomes -4 + 3i.
  friend Complex TimesI(Complex a) { return {-a.im, a.re}; }
  // The squared magnitude.
  friend V Norm(Complex a) { return a.re * a.re + a.im * a.im; }
};

}  // namespace corvyn_apm
