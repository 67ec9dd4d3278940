// Conversions and small measurements on blocks of samples. Float samples keep the 16-bit scale.

#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "media/audio_kernels.h"

namespace corvyn_apm {

inline constexpr float kFullScale = 32768.f;

// Limits to the 16-bit range. A NaN comes out as the lowest value.
template <std::floating_point T>
constexpr T ClampSample(T value) {
  return std::min(T{32767}, std::max(T{-32768}, value));
}

using rtmedia::SaturateToInt16;

// The amplitude ratio of a level in dB.
template <std::floating_point T>
T DbToAmplitude(T db) {
  return std::pow(T{10}, db / 20);
}

template <typename T>
constexpr T Square(T value) {
  return value * value;
}

// One step of a first-order smoother: moves `average` toward `value` by the fraction `rate`.
constexpr void Smooth(float& average, float value, float rate) {
  average += rate * (value - average);
}

// The same with one rate on the way up and another on the way down.
constexpr void Smooth(float& average, float value, float rise_rate, float fall_rate) {
  Smooth(average, value, value > average ? rise_rate : fall_rate);
}

// Drops the oldest `newest.size()` values of `history` and appends `newest`.
template <typename History, typename Block>
void ShiftIn(History& history, const Block& newest) {
  const auto count = static_cast<std::ptrdiff_t>(std::size(newest));
  std::copy(std::begin(history) + count, std::end(history), std::begin(history));
  std::copy(std::begin(newest), std::end(newest), std::end(history) - count);
}

// The same for one value.
template <typename T, size_t kSize>
void PushBack(std::array<T, kSize>& history, const std::type_identity_t<T>& newest) {
  std::shift_left(history.begin(), history.end(), 1);
  history.back() = newest;
}

// These write `in.size()` samples and return that part of `out`.
std::span<int16_t> FloatToInt16(std::span<const float> in, std::span<int16_t> out);
std::span<float> Int16ToFloat(std::span<const int16_t> in, std::span<float> out);

void SplitStereo(std::span<const int16_t> interleaved, std::span<int16_t> left,
                 std::span<int16_t> right);
// Returns the part of `interleaved` that was written.
std::span<int16_t> JoinStereo(std::span<const int16_t> left, std::span<const int16_t> right,
                              std::span<int16_t> interleaved);

// The largest magnitude, at most 32767.
int16_t PeakAbs(std::span<const int16_t> samples);

float Sum(std::span<const float> values);
// The blocks must not be empty.
float Mean(std::span<const float> values);
float Mean(std::span<const int16_t> samples);
float MeanAbs(std::span<const float> samples);

// Over the length of `a`.
float Dot(std::span<const float> a, std::span<const float> b);
inline float Energy(std::span<const float> samples) { return Dot(samples, samples); }
// From -1 to 1; NaN when either block is silent.
float NormalizedCorrelation(std::span<const float> a, std::span<const float> b);

// out[i] += gain * in[i] over the length of `in`.
void AddScaled(std::span<const float> in, float gain, std::span<float> out);

}  // namespace corvyn_apm
