/*
 * Computes the starting states for all models and QPs once, on first use, and then hands out
 * references to rows of that table.
 */
#include "h264/encoder/entropy/cabac_contexts.h"

#include <algorithm>

#include "h264/common/cabac_init_tables.h"

namespace h264 {
namespace {

// Packs state and most probable symbol: 63 becomes 0, 64 becomes 1, and both ends, 1 and 126,
// reach state index 62.
constexpr uint8_t InitialState(CabacInit init, int qp) {
  const int state = std::clamp(((init.m * qp) >> 4) + init.n, 1, 126);
  return static_cast<uint8_t>(state <= 63 ? (63 - state) * 2 : (state - 64) * 2 + 1);
}

struct ContextStates {
  CabacContextRow rows[kCabacModelCount][kQpCount];
};

ContextStates InitCabacContextStates() {
  ContextStates states;
  for (int model = 0; model < kCabacModelCount; ++model) {
    for (int qp = 0; qp < kQpCount; ++qp) {
      CabacContextRow& row = states.rows[model][qp];
      // Gives contexts outside all runs a defined state, 124.
      row.fill(InitialState({0, 0}, qp));
      for (const CabacInitRun& run : CabacInitRuns(model)) {
        std::ranges::transform(run.values, row.begin() + run.first_context,
                               [qp](CabacInit init) { return InitialState(init, qp); });
      }
    }
  }
  return states;
}

}  // namespace

const CabacContextRow& CabacInitialStates(int model, int qp) {
  static const ContextStates states = InitCabacContextStates();
  return states.rows[model][qp];
}

}  // namespace h264
