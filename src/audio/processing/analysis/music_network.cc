/*
 * Scores one window of features with a dense layer, a gated recurrent layer whose state_ carries
 * over between calls, and a dense output squashed to a probability. Sums are built from the raw
 * integer weights, and Activate applies their common scale just before the activation. Both
 * activations rest on one table of tanh.
 */
#include "audio/processing/analysis/music_network.h"

#include <cmath>

namespace corvyn_apm {
namespace {

constexpr float kWeightScale = 1.f / 128;
constexpr float kTanhStep = 0.04f;
constexpr float kTanhLimit = 8;

template <size_t kSize>
using Vector = std::array<float, kSize>;

// The 201 entries cover 0 to 8 in steps of 0.04, so the last one lies exactly at kTanhLimit.
const Vector<201>& TanhTable() {
  static const auto table = [] {
    Vector<201> values;
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = std::tanh(kTanhStep * static_cast<float>(i));
    }
    return values;
  }();
  return table;
}

template <size_t kInputs, size_t kOutputs>
Vector<kOutputs> AddProduct(Vector<kOutputs> sums, const WeightMatrix<kInputs, kOutputs>& weights,
                            const Vector<kInputs>& inputs) {
  for (size_t i = 0; i < kInputs; ++i) {
    for (size_t o = 0; o < kOutputs; ++o) sums[o] += inputs[i] * weights[i][o];
  }
  return sums;
}

template <size_t kInputs, size_t kOutputs>
Vector<kOutputs> Sums(const DenseLayer<kInputs, kOutputs>& layer, const Vector<kInputs>& inputs) {
  Vector<kOutputs> bias;
  for (size_t o = 0; o < kOutputs; ++o) bias[o] = layer.bias[o];
  return AddProduct(bias, layer.weights, inputs);
}

template <size_t kSize>
Vector<kSize> Activate(float (*activation)(float), Vector<kSize> sums) {
  for (float& sum : sums) sum = activation(sum * kWeightScale);
  return sums;
}

}  // namespace

float TanhApprox(float x) {
  // A NaN would pass the limit check below, and converting it to an index is undefined.
  if (std::isnan(x)) return 0;
  const float magnitude = std::abs(x);
  if (magnitude >= kTanhLimit) return std::copysign(1.f, x);
  const int step = static_cast<int>(magnitude * (1 / kTanhStep) + 0.5f);
  const float y = TanhTable()[static_cast<size_t>(step)];
  const float rest = magnitude - kTanhStep * static_cast<float>(step);
  // A second-order Taylor step from the nearest entry. For x = 0.05, step is 1 and rest 0.01,
  // which gives 0.04996.
  return std::copysign(y + rest * (1 - y * y) * (1 - y * rest), x);
}

float SigmoidApprox(float x) { return 0.5f + 0.5f * TanhApprox(0.5f * x); }

float MusicNetwork::Step(const MusicFeatures& features) {
  const auto hidden = Activate(TanhApprox, Sums(weights_->first, features));
  const auto gate_sums = [&](const MusicNetworkWeights::Gate& gate, const auto& state) {
    return AddProduct(Sums(gate.input, hidden), gate.recurrent, state);
  };

  const auto update = Activate(SigmoidApprox, gate_sums(weights_->update, state_));
  auto remembered = Activate(SigmoidApprox, gate_sums(weights_->reset, state_));
  // The reset gate limits only what the candidate sees of the old state; state_ itself must stay
  // whole for the blend below.
  for (size_t i = 0; i < state_.size(); ++i) remembered[i] *= state_[i];
  const auto candidate = Activate(TanhApprox, gate_sums(weights_->candidate, remembered));
  for (size_t i = 0; i < state_.size(); ++i) {
    // A gate near 1 keeps the old value. With update 0.75, state 0.4 and candidate 0.8, the new
    // state is 0.5.
    state_[i] = update[i] * state_[i] + (1 - update[i]) * candidate[i];
  }
  return Activate(SigmoidApprox, Sums(weights_->last, state_))[0];
}

}  // namespace corvyn_apm
