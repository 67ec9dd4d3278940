// Starting and ending a slice's entropy coding, and taking a written macroblock back. The slice's
// thread only.
#pragma once

#include <cstdint>

#include "h264/encoder/entropy/cabac_engine.h"
#include "h264/encoder/syntax/bit_writer.h"

namespace h264 {

struct SSliceRecord;

// A writer refuses a macroblock that leaves less room than this.
inline constexpr int kMinBytesAfterMb = 800;
// More than any residual block can take. A macroblock of noise can exceed `kMinBytesAfterMb`, so
// the writers also look before each block.
inline constexpr int kMaxBytesPerBlock = 400;

struct SMbSnapshot {
  SBitWriter sWriter;
  int32_t iMbSkipRun;
  uint8_t uiLastMbQp;

  CabacState sCabac;
  // A later carry can change the trailing 0xFF bytes of the output and the byte before them.
  uint8_t* pCarryByte;
  uint8_t uiCarryByteValue;
};

// Follows the slice header.
void CabacStartSlice(SSliceRecord& slice, int qp);
// Ends the slice data, on a byte boundary of the slice's bit writer.
void FinishSliceEntropy(SSliceRecord& slice, bool cabac);

int32_t CavlcBitPosition(const SSliceRecord& slice);
int32_t CabacBitPosition(const SSliceRecord& slice);

void CavlcStashMbState(SMbSnapshot& snapshot, const SSliceRecord& slice);
void CavlcPopMbState(const SMbSnapshot& snapshot, SSliceRecord& slice);
void CabacStashMbState(SMbSnapshot& snapshot, const SSliceRecord& slice);
void CabacPopMbState(const SMbSnapshot& snapshot, SSliceRecord& slice);

}  // namespace h264
