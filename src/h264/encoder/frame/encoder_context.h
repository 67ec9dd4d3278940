// Everything one running encoder owns. The caller's thread writes it between pictures; while the
// slices of a layer are coded, their threads only read it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "h264/common/codec_trace.h"
#include "h264/common/kernel_table.h"
#include "h264/common/memory_align.h"
#include "h264/encoder/analysis/frame_analysis.h"
#include "h264/encoder/frame/coding_layer.h"
#include "h264/encoder/frame/picture.h"
#include "h264/encoder/frame/results.h"
#include "h264/encoder/macroblock/mb_functions.h"
#include "h264/encoder/params/coding_param.h"
#include "h264/encoder/rate_control/rate_control_state.h"
#include "h264/encoder/reference/reference_list.h"
#include "h264/encoder/syntax/nal_unit.h"

namespace h264 {

class CZuziPreProcess;
class CZuziTaskManageBase;
class IZuziParametersetStrategy;
class IZuziReferenceStrategy;
struct ParameterSetStore;
class SZuziEncoderOutput;

// A request to send the PPS again in front of a P picture.
enum class PpsInsertion { kNone = 0, kAfterResize = 1, kForRecovery = 2, kSent = 3 };

// A spatial layer to be coded from the current input.
struct SLayerToCode {
  SEncPicture* pSource = nullptr;
  int iDependencyId = 0;
};

// What survives when a change of parameters rebuilds the context.
struct SStatisticsBlock {
  std::array<EncoderStatistics, kMaxSpatialLayers> sLayers;
  int64_t iFirstTimestamp = 0;
  int64_t iLastLogTimestamp = 0;
  int32_t iStatisticsLogInterval = 5000;  // Milliseconds.
};

struct SZuziEncoderContext {
  SZuziEncoderContext(const ZuziTraceHandle* trace, const SZuziSvcCodingParam& param,
                      uint32_t cpu_features);
  ~SZuziEncoderContext();

  // Of the spatial layer being coded.
  SLayerInternalParam& LayerParam() { return pSvcParam->sDependencyLayers[uiCurDependencyId]; }
  const SLayerInternalParam& LayerParam() const {
    return pSvcParam->sDependencyLayers[uiCurDependencyId];
  }
  SLayerRateControl& LayerRc() { return pZuziSvcRc[uiCurDependencyId]; }
  const SLayerRateControl& LayerRc() const { return pZuziSvcRc[uiCurDependencyId]; }
  SReferenceList& LayerRefs() { return ppRefPicListExt[uiCurDependencyId]; }
  SLTRState& LayerLtr() { return pLtrState[uiCurDependencyId]; }

  const ZuziTraceHandle* const sTraceCtx;
  CMemoryAlign pMemAlign;  // Before every buffer, so that it outlives them.
  std::unique_ptr<SZuziSvcCodingParam> pSvcParam;
  std::unique_ptr<SZuziFuncPtrList> pFuncList;
  SMbFunctions sMbFuncs{};
  SRateControlOps pfRateControl;

  int32_t iMvRange = 0;               // Longest motion vector, in whole samples.
  AlignedArray<int16_t> pScratchBuf;  // For computing half-sample planes.

  // By spatial layer.
  std::array<std::unique_ptr<SCodingLayer>, kMaxSpatialLayers> ppDqLayerList;
  std::array<SReferenceList, kMaxSpatialLayers> ppRefPicListExt;
  std::array<SLTRState, kMaxSpatialLayers> pLtrState;
  std::array<SLayerRateControl, kMaxSpatialLayers> pZuziSvcRc;
  std::array<uint8_t, kMaxSpatialLayers> iLastNalRefIdc{};
  // Whether the source last stored for each temporal id is that of a long-term reference.
  std::array<std::array<bool, kMaxTemporalLayers>, kMaxSpatialLayers> bLtrAtTid{};
  std::array<bool, kMaxSpatialLayers> bReconDumpOpened{};

  std::unique_ptr<SFrameAnalysis> pVaa;
  std::unique_ptr<CZuziPreProcess> pVPP;
  std::unique_ptr<IZuziReferenceStrategy> pRefManager;
  std::unique_ptr<IZuziParametersetStrategy> pParamSetStrategy;  // Holds the parameter sets.
  std::unique_ptr<SZuziEncoderOutput> pOut;
  std::unique_ptr<CZuziTaskManageBase> pSliceTaskManager;  // Null with one thread.
  int16_t iActivePartitions = 1;                           // Slice threads.

  // The current input picture.
  std::vector<SLayerToCode> sLayerOrder;  // Smallest first.
  bool bCurPicIsSceneLtr = false;
  std::array<bool, kMaxSpatialLayers> bMarkedAsLtr{};

  // The layer picture being coded.
  SCodingLayer* pCodingLayer = nullptr;
  uint8_t uiCurDependencyId = 0;
  uint8_t uiTemporalId = 0;
  SliceType iCurSliceType = kSliceI;
  bool bPrefixNalWanted = false;
  int32_t iGlobalQp = 26;
  SEncPicture* pSourcePic = nullptr;
  SEncPicture* pReconPic = nullptr;
  SEncPicture* pActiveRefPic = nullptr;  // List 0, which never holds more; null for an IDR.
  SEncPicture* pRefSourcePic = nullptr;  // Its source picture, if screen content still holds it.

  // Carried from picture to picture.
  bool bInsertParaSetPending = false;
  PpsInsertion iInsertPPS = PpsInsertion::kNone;
  int32_t iCurPpsId = 0;       // Last written, with `bEnableRCC`.
  int32_t iRefTargetBits = 0;  // Of the last picture below the top temporal layer.
  int32_t iRefActBits = 0;     // Its size, in bytes.
  SBitrateWindowClock sWindowClock;
  bool bDeliveryFlag = true;
  int64_t iLastInputTimestamp = -1;
  SStatisticsBlock sStatistics;
};

// Validates and corrects `param`, then builds a complete context from it or none at all. `store`
// holds the parameter sets of an earlier context that a listing strategy is to keep.
EncResult ZuziInitEncoderExt(std::unique_ptr<SZuziEncoderContext>& context,
                             SZuziSvcCodingParam& param, const ZuziTraceHandle* trace,
                             const ParameterSetStore* store = nullptr);
void ZuziUninitEncoderExt(std::unique_ptr<SZuziEncoderContext>& context);

// Settles how many slice threads run, and what follows from that for the deblocking filter.
void GetMultipleThreadIdc(SZuziSvcCodingParam& param);

// Builds anew everything whose size follows the picture's, except the pictures themselves.
EncResult RequestLayerMemorySvc(SZuziEncoderContext& ctx);

// What a reconstruction carries beside its samples.
SPictureExtras ReconstructionExtras(const SZuziSvcCodingParam& param);

}  // namespace h264
