/*
 * Builds an encoder context from a set of parameters and tears it down. ZuziInitEncoderExt settles
 * the parameters first, because the thread count, buffer sizes and kernels all follow from them,
 * then copies them into a new context. BuildContext fills that context in order: parameter sets,
 * reference lists, output and analysis buffers, layers, slice threads, rate control, and last the
 * preprocessing. Each step may read what earlier ones left in the context. A failure is passed up
 * as a nonzero EncResult, and the unfinished context is destroyed together with what it owns.
 */
#include "h264/encoder/frame/encoder_context.h"

#include <algorithm>

#include "h264/common/cpu_features.h"
#include "h264/encoder/analysis/preprocess.h"
#include "h264/encoder/frame/encoder_output.h"
#include "h264/encoder/frame/frame_type.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/params/level_limits.h"
#include "h264/encoder/params/validation.h"
#include "h264/encoder/rate_control/rate_control.h"
#include "h264/encoder/reference/reference_strategy.h"
#include "h264/encoder/screen/block_features.h"
#include "h264/encoder/slice/slice_layout.h"
#include "h264/encoder/slice/task_manager.h"
#include "h264/encoder/syntax/parameter_set_strategy.h"

namespace h264 {
namespace {

// Full listings, with the longest VUI.
constexpr size_t kParameterSetBytes = kMaxSpsCount * 64 + MAX_PPS_COUNT * 24;

// The larger cache line wins if both flags are set; with neither, buffers are aligned to 32 bytes.
uint32_t AlignmentFor(uint32_t cpu_features) {
  if (cpu_features & kCpuCacheLine128) return 128;
  return cpu_features & kCpuCacheLine64 ? 64 : 32;
}

// The cache line size printed is the alignment chosen above, so it reads 32 when no cache line
// flag is set.
void TraceCpuFeatures(const ZuziTraceHandle* trace, uint32_t features) {
  const auto has = [features](CpuFeature feature) { return features & feature ? 'Y' : 'N'; };
  ZuziCodecTrace(
      trace, kTraceInfo,
      "ZUZI CPU features/capacities (0x%x) detected: \tHTT:      %c, MMX:      %c, MMXEX:    %c, "
      "SSE:      %c, SSE2:     %c, SSE3:     %c, SSSE3:    %c, SSE4.1:   %c, SSE4.2:   %c, "
      "AVX:      %c, FMA:      %c, X87-FPU:  %c, 3DNOW:    %c, 3DNOWEX:  %c, ALTIVEC:  %c, "
      "CMOV:     %c, MOVBE:    %c, AES:      %c, NUMBER OF LOGIC PROCESSORS ON CHIP: %d, "
      "CPU CACHE LINE SIZE (BYTES):        %d",
      features, has(kCpuHtt), has(kCpuMmx), has(kCpuMmxExt), has(kCpuSse), has(kCpuSse2),
      has(kCpuSse3), has(kCpuSsse3), has(kCpuSse41), has(kCpuSse42), has(kCpuAvx), has(kCpuFma),
      has(kCpuFpu), has(kCpu3dNow), has(kCpu3dNowExt), has(kCpuAltivec), has(kCpuCmov),
      has(kCpuMovbe), has(kCpuAes), ZuziGetLogicalCpuCount(), AlignmentFor(features));
}

std::span<const SvcSpatialLayerParam> SpatialLayers(const SZuziSvcCodingParam& param) {
  return std::span(param.sSpatialLayers).first(param.iSpatialLayerNum);
}

// The divisions truncate, so the count covers the whole picture only when both sides are multiples
// of 16. A layer of 1280x720 gives 80 * 45 = 3600.
int MacroblockCount(const SvcSpatialLayerParam& layer) {
  return (layer.iVideoWidth / 16) * (layer.iVideoHeight / 16);
}

// The most NAL units that one call can give: each slice with a prefix, filler, parameter sets.
size_t AcquireLayersNals(const SZuziSvcCodingParam& param) {
  size_t count = kMaxSpsCount + MAX_PPS_COUNT;
  for (const SvcSpatialLayerParam& layer : SpatialLayers(param)) {
    const SvcSliceArgument& slices = layer.sSliceArgument;
    const bool size_limited = slices.uiSliceMode == SM_SIZELIMITED_SLICE;
    // A size-limited layer can end up with one slice per macroblock, so 3600 macroblocks reserve
    // 7201 units, while four fixed slices reserve 9.
    count += 2 * (size_limited ? MacroblockCount(layer) : slices.iSliceNum) + 1;
  }
  return count;
}

size_t PictureBitstreamSize(const SZuziSvcCodingParam& param) {
  size_t size = kParameterSetBytes;
  for (const SvcSpatialLayerParam& layer : SpatialLayers(param)) size += LayerBitstreamSize(layer);
  return size;
}

// One range serves the whole context, so the strictest level among the layers caps it.
int32_t MotionVectorRange(const SZuziSvcCodingParam& param) {
  int32_t range = param.IsScreenContent() ? 504 : 64;
  for (const SvcSpatialLayerParam& layer : SpatialLayers(param)) {
    range = std::min(range, LimitsOfLevel(layer.uiLevelIdc).iMaxVerticalMv / 4);
  }
  return range;
}

// The maps are sized by the last spatial layer, so they suit a lower layer only if it has no more
// macroblocks than that one.
bool AllocFrameAnalysis(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const int mb_count = MacroblockCount(SpatialLayers(param).back());
  CMemoryAlign& memory = ctx.pMemAlign;
  SFrameAnalysis& analysis = *ctx.pVaa;
  // Static maps take four entries per macroblock and reference: 2 references and 3600 macroblocks
  // need 28800. Other content asks for zero entries, and the chain below counts on Allocate
  // returning true for that.
  const size_t static_maps = param.IsScreenContent() ? param.iMaxNumRefFrame : 0;
  return analysis.Allocate(memory, mb_count, param.bEnableBackgroundDetection) &&
         analysis.pVaaBackgroundMbFlag.Allocate(memory, mb_count) &&
         analysis.pMotionTextureUnit.Allocate(memory, mb_count) &&
         analysis.pMotionTextureIndexToDeltaQp.Allocate(memory, mb_count) &&
         analysis.pStaticIdcMaps.Allocate(memory, static_maps * 4 * mb_count);
}

bool FillLayerMbList(CMemoryAlign& memory, SCodingLayer& layer) {
  if (!layer.pMbList.Allocate(memory, layer.iLayerMbCols * layer.iLayerMbRows)) return false;
  int32_t index = 0;
  for (SMacroblock& mb : layer.pMbList) {
    // Positions follow raster order: in a layer 80 macroblocks wide, index 165 is column 5 of row
    // 2.
    mb.iColumn = static_cast<int16_t>(index % layer.iLayerMbCols);
    mb.iRow = static_cast<int16_t>(index / layer.iLayerMbCols);
    mb.iIndex = index++;
  }
  return true;
}

// Replaces the layer at this index, if there is one. The dimensions are set before the calls that
// follow, since FillLayerMbList sizes and numbers the macroblocks from them. After a failure the
// half-built layer stays in the context, which still owns it.
bool InitDqLayer(SZuziEncoderContext& ctx, int index) {
  const SvcSpatialLayerParam& config = ctx.pSvcParam->sSpatialLayers[index];
  ctx.ppDqLayerList[index] = std::make_unique<SCodingLayer>();
  SCodingLayer& layer = *ctx.ppDqLayerList[index];
  layer.iLayerMbCols = static_cast<int16_t>(config.iVideoWidth / 16);
  layer.iLayerMbRows = static_cast<int16_t>(config.iVideoHeight / 16);
  if (const EncResult result = InitSliceInLayer(ctx, layer, index)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "InitDqLayers(), InitSliceInLayer failed(%d)!",
                   result);
    return false;
  }
  if (!FillLayerMbList(ctx.pMemAlign, layer)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "RequestMemorySvc(), InitMbListD failed!");
    return false;
  }
  if (!ctx.pSvcParam->IsScreenContent()) return true;
  layer.pFeatureSearchPreparation = std::make_unique<SFeatureSearchPreparation>();
  return AllocFeatureOfBlock(ctx.pMemAlign, config.iVideoWidth, config.iVideoHeight,
                             kScreenFeatureFlags, *layer.pFeatureSearchPreparation) == EncResultOk;
}

// The old task manager goes before a new one is made, so two never exist side by side. With one
// partition the pointer stays null, and that counts as success.
bool RequestMtResource(SZuziEncoderContext& ctx) {
  ctx.pSliceTaskManager.reset();
  if (ctx.iActivePartitions == 1) return true;
  ctx.pSliceTaskManager = std::make_unique<CZuziTaskManageBase>();
  if (ctx.pSliceTaskManager->Init(ctx, PictureBitstreamSize(*ctx.pSvcParam))) return true;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "RequestMemorySvc(), RequestMtResource failed!");
  return false;
}

// Sets up what outlasts a change of layer memory, the parameter sets and reference lists, before
// handing over to RequestLayerMemorySvc. A null store means there are no earlier parameter sets to
// restore; a given one is restored before SetupLayers runs.
EncResult RequestMemorySvc(SZuziEncoderContext& ctx, const ParameterSetStore* store) {
  SZuziSvcCodingParam& param = *ctx.pSvcParam;
  ctx.pParamSetStrategy = CreateParametersetStrategy(param.eSpsPpsIdStrategy);
  if (store != nullptr) ctx.pParamSetStrategy->RestoreFromStore(*store);
  if (!ctx.pParamSetStrategy->SetupLayers(param)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "RequestMemorySvc(), InitDqLayers failed(%d)!",
                   EncResultBadParameter);
    return EncResultBadParameter;
  }
  ctx.pRefManager = CreateReferenceStrategy(ctx);
  for (int layer = 0; layer < param.iSpatialLayerNum; ++layer) {
    if (!AllocReferenceList(ctx, layer)) return EncResultNoResources;
  }
  return RequestLayerMemorySvc(ctx);
}

// Changes the parameters in place, so the caller sees the settled values, and may see some of them
// even after a failure. Validation comes first, so that the later steps work on values it has
// accepted.
EncResult SettleParameters(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param) {
  if (const EncResult result = ParamValidationExt(trace, param)) {
    ZuziCodecTrace(trace, kTraceError, "ZuziInitEncoderExt(), ParamValidationExt failed return %d.",
                   result);
    return result;
  }
  if (const EncResult result = DetermineTemporalSettings(param)) {
    ZuziCodecTrace(trace, kTraceError,
                   "ZuziInitEncoderExt(), DetermineTemporalSettings failed return %d (check in/out "
                   "frame rate and temporal layer setting! -- in/out = 2^x, x <= "
                   "temppral_layer_num)",
                   result);
    return result;
  }
  GetMultipleThreadIdc(param);
  std::ranges::for_each(param.sDependencyLayers, RestartPictureCounters);
  return EncResultOk;
}

// Does not undo earlier steps when a later one fails; the caller does that by dropping the
// context.
EncResult BuildContext(SZuziEncoderContext& ctx, const ParameterSetStore* store) {
  if (const EncResult result = RequestMemorySvc(ctx, store)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "ZuziInitEncoderExt(), RequestMemorySvc failed return %d.", result);
    return result;
  }
  InitMbFunctions(ctx);
  ctx.pVPP = CreatePreProcess(ctx);
  if (!ctx.pVPP->AllocSpatialPictures()) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "ZuziInitEncoderExt(), pVPP alloc spatial pictures failed");
    return EncResultNoResources;
  }
  return EncResultOk;
}

}  // namespace

// Defined here because the header only declares SFeatureSearchPreparation, and the unique_ptr
// holding it needs the complete type to destroy it.
SCodingLayer::SCodingLayer() = default;
SCodingLayer::~SCodingLayer() = default;

// Takes its own copy of the parameters, so later changes to the caller's do not reach it. The
// trace handle is kept as a pointer and used again at teardown, so it has to outlive the context.
// The kernel table is filled in the body, once pFuncList exists.
SZuziEncoderContext::SZuziEncoderContext(const ZuziTraceHandle* trace,
                                         const SZuziSvcCodingParam& param, uint32_t cpu_features)
    : sTraceCtx(trace),
      pMemAlign(AlignmentFor(cpu_features)),
      pSvcParam(std::make_unique<SZuziSvcCodingParam>(param)),
      pFuncList(std::make_unique<SZuziFuncPtrList>()),
      pVaa(std::make_unique<SFrameAnalysis>()),
      pOut(std::make_unique<SZuziEncoderOutput>()) {
  InitKernelTable(*pFuncList, cpu_features, param.IsScreenContent());
  sLayerOrder.reserve(kMaxSpatialLayers);
}

SZuziEncoderContext::~SZuziEncoderContext() = default;

// The caller's context is assigned only after everything has succeeded, so on failure it keeps
// what it held. If it held an encoder, that one is destroyed after the new one is complete, and
// both occupy memory for a while.
EncResult ZuziInitEncoderExt(std::unique_ptr<SZuziEncoderContext>& context,
                             SZuziSvcCodingParam& param, const ZuziTraceHandle* trace,
                             const ParameterSetStore* store) {
  if (const EncResult result = SettleParameters(trace, param)) return result;
  // The mask can only take features away, so a caller can force plainer kernels but not ones the
  // processor lacks.
  const uint32_t cpu_features = ZuziDetectCpuFeatures() & param.uiCpuFeatureMask;
  TraceCpuFeatures(trace, cpu_features);

  auto ctx = std::make_unique<SZuziEncoderContext>(trace, param, cpu_features);
  if (const EncResult result = BuildContext(*ctx, store)) return result;
  // The figure covers the aligned allocator and the context object; objects made with make_unique,
  // such as the layers, are not in it.
  ZuziCodecTrace(trace, kTraceInfo, "ZuziInitEncoderExt() exit, overall memory usage: %zu bytes",
                 ctx->pMemAlign.BytesInUse() + sizeof(SZuziEncoderContext));
  ZuziCodecTrace(trace, kTraceInfo, "ZuziInitEncoderExt(), pCtx= %p.",
                 static_cast<void*>(ctx.get()));
  context = std::move(ctx);
  return EncResultOk;
}

// A null context is accepted. The trace reads the context and so has to come before the reset.
void ZuziUninitEncoderExt(std::unique_ptr<SZuziEncoderContext>& context) {
  if (!context) return;
  ZuziCodecTrace(context->sTraceCtx, kTraceInfo,
                 "ZuziUninitEncoderExt(), pCtx= %p, iMultipleThreadIdc= %d.",
                 static_cast<void*>(context.get()), context->pSvcParam->iMultipleThreadIdc);
  context.reset();
}

// Zero asks for one thread per logical processor. The result is capped by kMaxSliceThreads and by
// the slice count of the most divided layer, as further threads would have no slice to code: 0 on
// 8 processors with at most 2 slices gives 2. The filter setting is looked at after the cap, so an
// encoder reduced to one thread keeps filtering across slices.
void GetMultipleThreadIdc(SZuziSvcCodingParam& param) {
  int most_slices = 1;
  for (const SvcSpatialLayerParam& layer : SpatialLayers(param)) {
    most_slices = std::max(most_slices, GetInitialSliceCount(layer.sSliceArgument));
  }
  const int wanted =
      param.iMultipleThreadIdc != 0 ? param.iMultipleThreadIdc : ZuziGetLogicalCpuCount();
  param.iMultipleThreadIdc =
      static_cast<uint16_t>(std::min({wanted, kMaxSliceThreads, most_slices}));
  // A thread can filter its own slice only when it need not wait for the one above.
  if (param.iMultipleThreadIdc > 1 && param.iLoopFilterDisableIdc == kDeblockEverywhere) {
    param.iLoopFilterDisableIdc = kDeblockInsideSlices;
  }
}

// Allocates what depends on the layer sizes and leaves parameter sets and reference lists alone.
// The thread count must be settled by now, since it becomes iActivePartitions, which
// RequestMtResource reads. Rate control is set up last, and its result is the one returned.
EncResult RequestLayerMemorySvc(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const int scratch_size = HalfPelScratchSize(SpatialLayers(param).back().iVideoWidth);
  ctx.iActivePartitions = static_cast<int16_t>(param.iMultipleThreadIdc);
  ctx.iMvRange = MotionVectorRange(param);
  if (!ctx.pOut->Allocate(ctx.pMemAlign, PictureBitstreamSize(param), AcquireLayersNals(param)) ||
      !ctx.pScratchBuf.Allocate(ctx.pMemAlign, scratch_size) || !AllocFrameAnalysis(ctx)) {
    return EncResultNoResources;
  }
  for (int layer = 0; layer < param.iSpatialLayerNum; ++layer) {
    if (!InitDqLayer(ctx, layer)) return EncResultNoResources;
  }
  return RequestMtResource(ctx) ? RcSetupLayers(ctx) : EncResultNoResources;
}

// Extras cost memory in each picture that carries them, so the feature and sub-pel planes are
// requested only for screen content and for a refinement above 1.
SPictureExtras ReconstructionExtras(const SZuziSvcCodingParam& param) {
  return {.bMacroblockInfo = true,
          .bBlockFeatures = param.IsScreenContent(),
          .bSubPelPlanes = param.iSubPelRefine > 1};
}

}  // namespace h264
