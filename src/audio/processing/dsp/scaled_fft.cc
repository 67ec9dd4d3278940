/*
 * Wraps kissfft so that callers of the real transform see a flat array of n floats in place of n/2
 * + 1 complex bins. Both of its directions pass through bins_, which lets input and output share
 * memory but ties an object to one call at a time. PowerSpectrum reads the same flat layout.
 */
#include "audio/processing/dsp/scaled_fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

// The casts below view arrays of one type as the other, so a kissfft built for double must not
// compile.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

constexpr int kForward = 0;
constexpr int kInverse = 1;

}  // namespace

ScaledRealFft::ScaledRealFft(size_t size)
    : size_(size),
      forward_(kiss_fftr_alloc(static_cast<int>(size), kForward, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(size), kInverse, nullptr, nullptr)),
      bins_(size / 2 + 1) {
  // kiss_fftr_alloc returns null for an odd size, so this also enforces an even one.
  NEXO_CHECK(forward_ && inverse_);
}

void ScaledRealFft::Forward(std::span<const float> samples, std::span<float> spectrum) {
  NEXO_CHECK(samples.size() == size_ && spectrum.size() == size_);
  kiss_fftr(forward_.get(), samples.data(), reinterpret_cast<kiss_fft_cpx*>(bins_.data()));
  const float scale = 1 / static_cast<float>(size_);
  spectrum.front() = bins_.front().real() * scale;
  // For n = 8, bins 1 to 3 fill places 1 to 6 and Nyquist goes to 7. The imaginary parts of DC and
  // Nyquist are zero for real input, so they get no place.
  for (size_t k = 1; k < size_ / 2; ++k) {
    spectrum[2 * k - 1] = bins_[k].real() * scale;
    spectrum[2 * k] = bins_[k].imag() * scale;
  }
  spectrum.back() = bins_.back().real() * scale;
}

void ScaledRealFft::Inverse(std::span<const float> spectrum, std::span<float> samples) {
  NEXO_CHECK(samples.size() == size_ && spectrum.size() == size_);
  // Assigning a float also clears the imaginary part that an earlier Forward or Inverse left.
  bins_.front() = spectrum.front();
  for (size_t k = 1; k < size_ / 2; ++k) bins_[k] = {spectrum[2 * k - 1], spectrum[2 * k]};
  bins_.back() = spectrum.back();
  kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(bins_.data()), samples.data());
}

void PowerSpectrum(std::span<const float> spectrum, std::span<float> power) {
  const size_t nyquist = spectrum.size() / 2;
  power[0] = Square(spectrum.front());
  for (size_t k = 1; k < nyquist; ++k) {
    power[k] = Square(spectrum[2 * k - 1]) + Square(spectrum[2 * k]);
  }
  power[nyquist] = Square(spectrum.back());
}

ScaledComplexFft::ScaledComplexFft(size_t size)
    : size_(size), state_(kiss_fft_alloc(static_cast<int>(size), kForward, nullptr, nullptr)) {
  NEXO_CHECK(state_ != nullptr);
}

void ScaledComplexFft::Forward(std::span<const std::complex<float>> in,
                               std::span<std::complex<float>> out) {
  NEXO_CHECK(in.size() == size_ && out.size() == size_);
  kiss_fft(state_.get(), reinterpret_cast<const kiss_fft_cpx*>(in.data()),
           reinterpret_cast<kiss_fft_cpx*>(out.data()));
  const float scale = 1 / static_cast<float>(size_);
  for (std::complex<float>& bin : out) bin *= scale;
}

}  // namespace corvyn_apm
