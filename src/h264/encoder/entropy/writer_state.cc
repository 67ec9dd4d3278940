/*
 * Hands the output buffer between the bit writer and the CABAC engine at the ends of a slice, and
 * saves and restores the coding state around a macroblock. A snapshot holds positions and pointers
 * into the output rather than a copy of it, so it is good only while that buffer stays in place.
 */
#include "h264/encoder/entropy/writer_state.h"

#include <algorithm>

#include "h264/encoder/slice/slice_record.h"

namespace h264 {

void CabacStartSlice(SSliceRecord& slice, int qp) {
  SBitWriter& writer = *slice.pActiveBsWriter;
  // With 13 bits free, five ones reach the byte boundary where the engine takes over.
  const int alignment_bits = writer.iFreeBits % 8;
  AppendBits(writer, alignment_bits, (1u << alignment_bits) - 1);
  FlushToByte(writer);
  CabacLoadContexts(slice.sCabac, slice.sHeader.iSliceType == kSliceI, slice.uiCabacInitIdc, qp);
  CabacResetEngine(slice.sCabac, writer.pWritePos, writer.pBufEnd);
}

void FinishSliceEntropy(SSliceRecord& slice, bool cabac) {
  SBitWriter& writer = *slice.pActiveBsWriter;
  if (!cabac) return AppendTrailingBits(writer);
  CabacCloseSlice(slice.sCabac);
  // The engine wrote past the bit writer, which has to catch up before anything is appended.
  writer.pWritePos = CabacOutputPosition(slice.sCabac);
}

int32_t CavlcBitPosition(const SSliceRecord& slice) { return BitPosition(*slice.pActiveBsWriter); }

int32_t CabacBitPosition(const SSliceRecord& slice) { return CabacBitPosition(slice.sCabac); }

// Finished bytes need no copy here, because CAVLC has no carry that could reach back into them.
void CavlcStashMbState(SMbSnapshot& snapshot, const SSliceRecord& slice) {
  snapshot.sWriter = *slice.pActiveBsWriter;
  snapshot.iMbSkipRun = slice.iMbSkipRun;
  snapshot.uiLastMbQp = slice.uiLastMbQp;
}

void CavlcPopMbState(const SMbSnapshot& snapshot, SSliceRecord& slice) {
  *slice.pActiveBsWriter = snapshot.sWriter;
  slice.iMbSkipRun = snapshot.iMbSkipRun;
  slice.uiLastMbQp = snapshot.uiLastMbQp;
}

void CabacStashMbState(SMbSnapshot& snapshot, const SSliceRecord& slice) {
  const SCabacEngine& engine = slice.sCabac;
  snapshot.sCabac = engine;
  snapshot.uiLastMbQp = slice.uiLastMbQp;
  snapshot.pCarryByte = nullptr;
  // For output ending in 12 FF FF the walk stops at 12, since a carry would make it 13 00 00. With
  // no output yet the pointer stays null.
  for (uint8_t* byte = engine.pOutCur; byte > engine.pOutStart;) {
    snapshot.pCarryByte = --byte;
    snapshot.uiCarryByteValue = *byte;
    if (*byte != 0xFF) break;
  }
}

void CabacPopMbState(const SMbSnapshot& snapshot, SSliceRecord& slice) {
  static_cast<CabacState&>(slice.sCabac) = snapshot.sCabac;
  slice.uiLastMbQp = snapshot.uiLastMbQp;
  if (snapshot.pCarryByte == nullptr) return;
  *snapshot.pCarryByte = snapshot.uiCarryByteValue;
  // The bytes after the carry byte were all 0xFF when stashed, so they are refilled rather than
  // stored.
  std::fill(snapshot.pCarryByte + 1, slice.sCabac.pOutCur, 0xFF);
}

}  // namespace h264
