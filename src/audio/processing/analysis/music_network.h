// The classifier of the music detector: two dense layers around a gated recurrent one.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvyn_apm {

// Where each feature of an analysis window lies. All have a typical value subtracted.
enum MusicFeature : size_t {
  kCepstrum = 0,            // Four coefficients, lightly smoothed,
  kCepstrumSlope = 4,       // their first differences over time,
  kCepstrumCurvature = 8,   // the second differences of three,
  kCepstrumDeviation = 11,  // and the running deviations of seven.
  kSpectralVariability = 18,
  kTonality = 19,
  kTonalitySlope = 20,
  kActivity = 21,
  kStationarity = 22,
  kLowEnergyShare = 23,
  kNoisiness = 24,
  kMusicFeatureCount = 25,
};

using MusicFeatures = std::array<float, kMusicFeatureCount>;

// Weights are in units of 1/128, and stored input-major.
template <size_t kInputs, size_t kOutputs>
using WeightMatrix = std::array<std::array<int8_t, kOutputs>, kInputs>;

template <size_t kInputs, size_t kOutputs>
struct DenseLayer {
  std::array<int8_t, kOutputs> bias{};
  WeightMatrix<kInputs, kOutputs> weights{};
};

struct MusicNetworkWeights {
  static constexpr size_t kHidden = 32;
  static constexpr size_t kState = 24;

  struct Gate {
    DenseLayer<kHidden, kState> input;
    WeightMatrix<kState, kState> recurrent{};
  };

  DenseLayer<kMusicFeatureCount, kHidden> first;
  Gate update;
  Gate reset;
  Gate candidate;
  DenseLayer<kState, 1> last;
};

enum class MusicNetworkMode { kNoiseSuppressor = 0, kGainControl = 1 };

const MusicNetworkWeights& MusicWeightsFor(MusicNetworkMode mode);

// Table-based, accurate to about 1e-5; a NaN counts as 0.
float TanhApprox(float x);
float SigmoidApprox(float x);

class MusicNetwork {
 public:
  // `weights` must outlive the network.
  explicit MusicNetwork(const MusicNetworkWeights& weights) : weights_(&weights) {}

  // Advances by one window and returns the probability of music.
  float Step(const MusicFeatures& features);

 private:
  const MusicNetworkWeights* weights_;
  std::array<float, MusicNetworkWeights::kState> state_{};
};

}  // namespace corvyn_apm
