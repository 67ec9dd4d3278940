// The steps of macroblock coding that depend on the settings and on the kind of picture, chosen
// once so that the macroblock loop tests no options. Written on the caller's thread before a
// picture's slices start; their threads only read it.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"

namespace h264 {

struct SCodingLayer;
struct SMacroblock;
struct SMbDecision;
struct SMbSnapshot;
struct SMotionSearch;
struct SSliceCoding;
struct SSliceRecord;
struct SZuziEncoderContext;

struct SMbFunctions {
  using MbStep = void (*)(SMbDecision&, SMacroblock&);
  using MbAttempt = bool (*)(SMbDecision&, SMacroblock&);  // true when it coded the macroblock
  using SearchStep = void (*)(const SSliceCoding&, SMotionSearch&);

  // Fixed for the encoder's life.
  bool (*pfWriteMbSyntax)(SSliceCoding&, SMacroblock&);  // false when the macroblock does not fit
  int32_t (*pfBitsWritten)(const SSliceRecord&);
  void (*pfSaveWriterState)(SMbSnapshot&, const SSliceRecord&);
  void (*pfRestoreWriterState)(const SMbSnapshot&, SSliceRecord&);

  // Chosen for each picture.
  MbAttempt pfSceneSkipDecide;  // null without screen content
  MbStep pfIntra4x4Decide;
  MbStep pfInterPartitionDecide;
  const BlockCostFunc* pfMeCostSet;     // SAD or SATD by block type, for intra decisions
  IntraTrio16x16Func pfIntraTrio16x16;  // null where the processor has no such kernel
  IntraTrioChromaFunc pfIntraTrioChroma;
  SearchStep pfMotionSearch[3];  // by what the analysis says of the block: `StaticBlockKind`
  SearchStep pfRefineSearch[kBlockSizeCount];
  void (*pfScreenMbHook)(SCodingLayer&);  // to be called once the picture is coded
};

void InitMbFunctions(SZuziEncoderContext& ctx);

// Readies macroblock coding for the current layer picture, once its references are known.
void SelectPictureKernels(SZuziEncoderContext& ctx);

}  // namespace h264
