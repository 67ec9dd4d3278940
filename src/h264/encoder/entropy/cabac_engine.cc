#include "h264/encoder/entropy/cabac_engine.h"

#include <algorithm>
#include <cstring>

#include "h264/encoder/entropy/cabac_contexts.h"

namespace h264 {
namespace {

// The register with its carry in bit 63 and its oldest bit in bit 62. A carry is added to the
// bytes already written.
uint64_t AlignAndCarry(SCabacEngine& engine) {
  const uint64_t aligned = engine.uiLow << (63 - engine.iLowBits);
  if ((aligned >> 63) != 0 && !engine.bTrialCoding) {
    uint8_t* byte = engine.pOutCur;
    while (byte > engine.pOutStart && ++*--byte == 0) {
    }
  }
  return aligned;
}

void WriteUpperBytes(SCabacEngine& engine, uint64_t aligned, int count) {
  uint8_t* out = engine.pOutCur;
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(aligned >> (55 - 8 * i));
  engine.pOutCur = out + count;
}

}  // namespace

void CabacLoadContexts(SCabacEngine& engine, bool intra_slice, int cabac_init_idc, int qp) {
  const CabacContextRow& row = CabacInitialStates(intra_slice ? 0 : cabac_init_idc + 1, qp);
  std::memcpy(engine.uiContexts, row.data(), row.size());
  engine.bTrialCoding = false;
}

void CabacResetEngine(SCabacEngine& engine, uint8_t* start, uint8_t* end) {
  engine.uiLow = 0;
  engine.iLowBits = 9;
  engine.iPendingShift = 0;
  engine.uiRange = 510;
  engine.pOutStart = engine.pOutCur = start;
  engine.pOutEnd = end;
  engine.bTrialCoding = false;
}

void CabacEmitBytes(SCabacEngine& engine) {
  constexpr int kChunkBits = 48;
  constexpr int kKeptBits = 15;
  constexpr uint64_t kKeptMask = (1 << kKeptBits) - 1;

  uint64_t aligned = AlignAndCarry(engine);
  int pending = engine.iPendingShift - (63 - engine.iLowBits);
  for (;;) {
    WriteUpperBytes(engine, aligned, kChunkBits / 8);
    aligned &= kKeptMask;
    if (pending + kKeptBits < 64) break;
    aligned <<= kChunkBits;
    pending -= kChunkBits;
  }
  engine.uiLow = aligned << pending;
  engine.iLowBits = pending + kKeptBits;
  engine.iPendingShift = 0;
}

void CabacPutExpGolombBypass(SCabacEngine& engine, int k, uint32_t value) {
  // As many ones as the suffix is longer than k bits, a zero, and the suffix.
  const uint32_t offset_value = value + (1u << k);
  const int suffix_bits = static_cast<int>(std::bit_width(offset_value)) - 1;
  const int ones = suffix_bits - k;
  const uint64_t prefix = (uint64_t{2} << ones) - 2;
  const uint64_t code = (prefix << suffix_bits) + offset_value - (1u << suffix_bits);

  // A run of bypass bins adds its value times the range. Five at a time keep that product within
  // the bits that are still in the register.
  constexpr int kBinsAtOnce = 5;
  for (int left = ones + 1 + suffix_bits; left > 0;) {
    const int bins = std::min(left, kBinsAtOnce);
    left -= bins;
    engine.iPendingShift += bins;
    CabacApplyShift(engine);
    engine.uiLow += (code >> left & ((1u << bins) - 1)) * engine.uiRange;
  }
}

void CabacCloseSlice(SCabacEngine& engine) {
  CabacPutTerminate(engine, true);
  // Nothing below the stop bit is part of the code word.
  engine.uiLow &= ~uint64_t{0x7F};
  WriteUpperBytes(engine, AlignAndCarry(engine), engine.iLowBits / 8);
}

}  // namespace h264
