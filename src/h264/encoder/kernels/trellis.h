// Trellis quantisation for CABAC: lowers the levels of a block where the bits saved outweigh the
// distortion added. The kernels are reached through the kernel table; any thread.
//
// Context states are in the trellis form, 2 * (63 - pStateIdx) + valMPS. Costs are in 1/256 bit.
#pragma once

#include <array>
#include <cstdint>

#include "h264/common/kernel_table.h"

namespace h264 {

// Converts a state of the arithmetic coder, 2 * pStateIdx + valMPS.
constexpr uint8_t ToTrellisState(uint8_t coder_state) { return coder_state ^ 126; }

inline constexpr int kTrellisStateCount = 128;
inline constexpr int kBypassBinCost = 256;
// Levels from here on end in an escape suffix.
inline constexpr int kEscapeLevel = 15;

// Coding `bin` in `state` costs kCabacBitCostTable[state ^ bin] and leaves
// kCabacNextStateTable[state][bin].
extern const std::array<uint16_t, kTrellisStateCount> kCabacBitCostTable;
extern const std::array<std::array<uint8_t, 2>, kTrellisStateCount> kCabacNextStateTable;

// [min(level, 15)][state], for levels from 1: the cost of the sign and of the level's prefix bins
// after the first, and the state that those bins leave their context in.
extern const std::array<std::array<uint16_t, kTrellisStateCount>, kEscapeLevel + 1>
    kRdoqLevelCostTable;
extern const std::array<std::array<uint8_t, kTrellisStateCount>, kEscapeLevel + 1>
    kRdoqLevelStateTable;

// A block that has been quantised with rounding to nearest. When a kernel returns 0, the 4x4
// kernels have cleared `coef`; the others leave that to the caller.
struct TrellisBlock {
  const int32_t* dequant = nullptr;  // A row of kTrellisScale4x4 or kTrellisScale8x8.
  const uint8_t* scan = nullptr;     // Scan index to position.
  uint32_t lambda = 0;
  int last = 0;                           // The scan index of the last level that is not zero.
  const int16_t* orig = nullptr;          // The coefficients before quantisation, by position.
  const int16_t* levels = nullptr;        // The levels in scan order.
  int16_t* coef = nullptr;                // The levels by position; receives the result.
  const uint8_t* sig_states = nullptr;    // Sixteen states of significant_coeff_flag.
  const uint8_t* last_states = nullptr;   // Sixteen states of last_significant_coeff_flag.
  const uint8_t* level_states = nullptr;  // Ten states of coeff_abs_level_minus1.
  // 4x4: the first scan index that takes part. 8x8: 1 for the field contexts. pfTrellisDc: the
  // block's highest scan index.
  int extra = 0;
  // Psychovisual kernels only: the source's own coefficients, whose energy is worth keeping.
  const int16_t* src_coef = nullptr;
  uint32_t psy_strength = 0;
};

// Quantises the luma block `coef` (16 or 64 coefficients) in place for the slice whose arithmetic
// coder has the states `contexts`, indexed by ctxIdx. Returns whether a level is left; if not, the
// block is all zero.
bool TrellisQuantize(const SZuziFuncPtrList& kernels, const uint8_t* contexts, int qp,
                     bool transform8x8, int16_t* coef);

// Installs the six trellis kernels, which serve every processor.
void InitTrellisKernels(SZuziFuncPtrList& table);

}  // namespace h264
