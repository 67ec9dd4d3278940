/*
 * Fills the context's table of macroblock functions, so that the coding loop need not test the
 * settings for each macroblock. `InitMbFunctions` depends on the entropy coder alone, while
 * `SelectPictureKernels` also reads the slice type and so must run again whenever that changes.
 */
#include "h264/encoder/macroblock/mb_functions.h"

#include <algorithm>

#include "h264/encoder/entropy/cabac_writer.h"
#include "h264/encoder/entropy/cavlc_writer.h"
#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/macroblock/intra_decision.h"
#include "h264/encoder/macroblock/partition_search.h"
#include "h264/encoder/screen/screen_decision.h"
#include "h264/encoder/screen/screen_setup.h"

namespace h264 {

void InitMbFunctions(SZuziEncoderContext& ctx) {
  SMbFunctions& functions = ctx.sMbFuncs;
  // The four entries go together: a writer's state can be restored only by the coder that saved
  // it.
  if (ctx.pSvcParam->iEntropyCodingModeFlag != 0) {
    functions.pfWriteMbSyntax = CabacPutMacroblock;
    functions.pfBitsWritten = CabacBitPosition;
    functions.pfSaveWriterState = CabacStashMbState;
    functions.pfRestoreWriterState = CabacPopMbState;
  } else {
    functions.pfWriteMbSyntax = WriteMbCavlc;
    functions.pfBitsWritten = CavlcBitPosition;
    functions.pfSaveWriterState = CavlcStashMbState;
    functions.pfRestoreWriterState = CavlcPopMbState;
  }
}

void SelectPictureKernels(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SZuziFuncPtrList& kernels = *ctx.pFuncList;
  SMbFunctions& functions = ctx.sMbFuncs;
  const bool screen = param.IsScreenContent();
  const bool low_complexity = param.iComplexityMode == LOW_COMPLEXITY;

  // An intra picture of a screen stays on show for long, so it always gets the full search.
  const bool fast_intra = low_complexity && !(screen && ctx.iCurSliceType == kSliceI);
  functions.pfIntra4x4Decide = fast_intra ? TryIntra4x4Gated : TryIntra4x4;
  // The block cost and both trios switch on the same condition, so intra and inter costs that are
  // compared share one measure, SAD or SATD.
  functions.pfMeCostSet = fast_intra ? kernels.pfBlockSad : kernels.pfBlockSatd;
  functions.pfIntraTrio16x16 =
      fast_intra ? kernels.pfIntraSadTrio16x16 : kernels.pfIntraSatdTrio16x16;
  functions.pfIntraTrioChroma =
      fast_intra ? kernels.pfIntraSadTrioChroma : kernels.pfIntraSatdTrioChroma;

  // Null when static skips are not tried, so it must be tested before a call.
  functions.pfSceneSkipDecide = screen && param.bEnableSceneChangeDetect ? TryStaticSkip : nullptr;
  functions.pfInterPartitionDecide = low_complexity ? DecidePartitionsByHint : DecidePartitions;
  std::ranges::fill(functions.pfMotionSearch, SearchBlockMotion);
  std::ranges::fill(functions.pfRefineSearch,
                    param.iMotionSearchMode == kHexagonSearch ? RefineHexagon : RefineDiamond);
  // An empty hook can be called without a test.
  functions.pfScreenMbHook = [](SCodingLayer&) {};
  // Comes last, so the defaults above cannot overwrite what it selects.
  if (screen) SelectScreenSearches(ctx);
}

}  // namespace h264
