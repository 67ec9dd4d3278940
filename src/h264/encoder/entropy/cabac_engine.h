// The binary arithmetic coder of clause 9.3.4 of ITU-T H.264. Renormalisation is lazy: doublings
// of the low register are only counted until the next bin needs it, and the register is emptied
// 48 bits at a time. One engine per slice, used by the slice's thread. It does not watch the end
// of its buffer; the macroblock writer does.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "h264/common/standard_tables.h"

namespace h264 {

// The 460 contexts of the standard, then those of the transform-skip extension.
inline constexpr int kCabacContextCount = 481;

struct CabacState {
  uint64_t uiLow;
  int32_t iLowBits;       // valid bits of `uiLow`; a carry lands just above them
  int32_t iPendingShift;  // doublings not yet applied to `uiLow`
  uint32_t uiRange;
  uint8_t* pOutStart;
  uint8_t* pOutEnd;
  uint8_t* pOutCur;
  uint8_t uiContexts[kCabacContextCount];  // pStateIdx * 2 + valMPS
};

struct SCabacEngine : CabacState {
  CabacState sSnapshot;
  bool bTrialCoding;  // bins are only counted: carries leave the bytes already written alone
};

// Sets the contexts for a slice of QP `qp`.
void CabacLoadContexts(SCabacEngine& engine, bool intra_slice, int cabac_init_idc, int qp);
void CabacResetEngine(SCabacEngine& engine, uint8_t* start, uint8_t* end);
// Applies a pending shift that does not fit the register, by writing its upper bits out.
void CabacEmitBytes(SCabacEngine& engine);
// The k-th order Exp-Golomb suffix, in bypass bins.
void CabacPutExpGolombBypass(SCabacEngine& engine, int k, uint32_t value);
// Writes the terminating bin 1 and the stop bit, and leaves the output on a byte boundary.
void CabacCloseSlice(SCabacEngine& engine);

inline uint8_t* CabacOutputPosition(const SCabacEngine& engine) { return engine.pOutCur; }
inline void CabacSnapshot(SCabacEngine& engine) { engine.sSnapshot = engine; }
inline void CabacRollback(SCabacEngine& engine) {
  static_cast<CabacState&>(engine) = engine.sSnapshot;
}

// Bits produced since the reset.
inline int32_t CabacBitPosition(const SCabacEngine& engine) {
  return static_cast<int32_t>(engine.pOutCur - engine.pOutStart) * 8 + engine.iLowBits - 9;
}

inline void CabacApplyShift(SCabacEngine& engine) {
  if (engine.iLowBits + engine.iPendingShift >= 64) [[unlikely]] {
    CabacEmitBytes(engine);
    return;
  }
  engine.uiLow <<= engine.iPendingShift;
  engine.iLowBits += engine.iPendingShift;
  engine.iPendingShift = 0;
}

inline constexpr auto kCabacTransitions = [] {
  std::array<std::array<uint8_t, 2>, 128> next{};
  for (int state = 0; state < 128; ++state) {
    next[state] = {CabacNextState(state, 0), CabacNextState(state, 1)};
  }
  return next;
}();

// Keeps the upper `lps_range` values of the interval, or the rest. Without a branch, because which
// it is cannot be predicted.
inline void CabacNarrow(SCabacEngine& engine, uint32_t lps_range, bool least_probable) {
  const uint32_t mask = -static_cast<uint32_t>(least_probable);
  const uint32_t mps_range = engine.uiRange - lps_range;
  CabacApplyShift(engine);
  engine.uiLow += mps_range & mask;
  const uint32_t range = mps_range ^ ((mps_range ^ lps_range) & mask);
  engine.iPendingShift = std::countl_zero(range | 1) - 23;
  engine.uiRange = range << engine.iPendingShift;
}

inline void CabacPutDecision(SCabacEngine& engine, int context, bool bin) {
  const uint8_t state = engine.uiContexts[context];
  engine.uiContexts[context] = kCabacTransitions[state][bin];
  CabacNarrow(engine, kCabacRangeLps[state >> 1][(engine.uiRange >> 6) & 3], (state ^ bin) & 1);
}

inline void CabacPutBypass(SCabacEngine& engine, bool bin) {
  ++engine.iPendingShift;
  CabacApplyShift(engine);
  engine.uiLow += engine.uiRange & -static_cast<uint32_t>(bin);
}

// A 1 ends the arithmetic code word: only `CabacCloseSlice` may follow it up.
inline void CabacPutTerminate(SCabacEngine& engine, bool bin) {
  constexpr uint32_t kTerminateRange = 2;
  CabacNarrow(engine, kTerminateRange, bin);
  if (!bin) return;
  CabacApplyShift(engine);
  engine.uiLow |= 0x80;  // the last bit of the flush, which doubles as rbsp_stop_one_bit
}

}  // namespace h264
