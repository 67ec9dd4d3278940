// Stand-in weights, set by hand because there is no training material. They call a sound music
// once it has held steady partials without pauses for about a second: sustained notes and chords
// are found, drums and speech are not. Doubt goes against music, since a false alarm freezes the
// noise estimate. Trained sets of the same shape can replace these without any other change.

#include "audio/processing/analysis/music_network.h"

namespace corvyn_apm {
namespace {

constexpr int8_t kOne = 127;

// A single weight is at most 1, so larger factors are made of several identical units.
constexpr size_t kEvidenceUnits = 24;
constexpr size_t kConstantUnits = MusicNetworkWeights::kHidden - kEvidenceUnits;

// The recurrent layer is a leaky average of the evidence. Each of the `memory_units`
// opens the update gate further: three give a time constant of half a second, four of one second.
constexpr MusicNetworkWeights MakeWeights(size_t memory_units) {
  MusicNetworkWeights net;
  for (size_t unit = 0; unit < kEvidenceUnits; ++unit) {
    net.first.weights[kTonality][unit] = kOne;
    net.first.weights[kLowEnergyShare][unit] = -64;
    net.first.bias[unit] = -24;
    net.candidate.input.weights[unit].fill(32);
  }
  for (size_t i = 0; i < kConstantUnits; ++i) {
    const size_t unit = kEvidenceUnits + i;
    net.first.bias[unit] = kOne;
    if (i < memory_units) net.update.input.weights[unit].fill(kOne);
  }
  net.update.input.bias.fill(kOne);
  for (auto& weight : net.last.weights) weight[0] = 32;
  net.last.bias[0] = -kOne;
  return net;
}

constexpr MusicNetworkWeights kNoiseSuppressorWeights = MakeWeights(3);
// The gain control takes single probabilities where the suppressor averages, so it remembers
// longer.
constexpr MusicNetworkWeights kGainControlWeights = MakeWeights(4);

}  // namespace

const MusicNetworkWeights& MusicWeightsFor(MusicNetworkMode mode) {
  return mode == MusicNetworkMode::kGainControl ? kGainControlWeights : kNoiseSuppressorWeights;
}

}  // namespace corvyn_apm
