/*
 * Guards the public calls on an encoder and turns internal failures into results for the caller.
 * Both ways to initialise convert their parameters to one internal form and build the context from
 * it; a picture then passes argument checks, the encode step and the statistics. The state is held
 * in two parts, the initialised flag and the context. A failure that drops the context leaves the
 * flag set, so EncodeFrame goes on reporting the failure until Uninitialize or a new
 * initialisation ends that state.
 */
#include "h264/encoder/api/h264_svc_encoder.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "h264/encoder/api/options.h"
#include "h264/encoder/api/statistics.h"
#include "h264/encoder/frame/frame_encoder.h"
#include "h264/encoder/frame/frame_type.h"
#include "h264/encoder/frame/parameter_set_output.h"
#include "h264/encoder/params/reference_counts.h"

namespace h264 {
namespace {

constexpr char kCodecVersion[] = "798db86+M";
constexpr int kDefaultLtrMarkPeriod = 30;
constexpr int kEveryLayer = -1;

// After these the context cannot be trusted, or would fail the same way again.
constexpr int32_t kFatalResults =
    EncResultNoResources | EncResultBufferFull | EncResultMacroblockOverflow;

// Turns an allocation failure anywhere inside the step into EncResultNoResources, so that the
// exception does not cross the public interface. That result is one of the fatal ones, which makes
// HandleEncodeFailure drop the context.
template <typename Step>
EncResult CatchingOutOfMemory(Step step) try {
  return step();
} catch (const std::bad_alloc&) {
  return EncResultNoResources;
}

void FillAutomaticValues(SZuziSvcCodingParam& param) {
  // Set first because the automatic reference count is worked out from the same parameters.
  param.iLTRRefNum = LongTermReferenceCount(param);
  if (param.iNumRefFrame == kAutoReferenceCount)
    param.iNumRefFrame = AutomaticReferenceCount(param);
  if (param.iLtrMarkPeriod == 0) param.iLtrMarkPeriod = kDefaultLtrMarkPeriod;
  for (int32_t* offset : {&param.iLoopFilterAlphaC0Offset, &param.iLoopFilterBetaOffset}) {
    *offset = std::clamp(*offset, -kMaxLoopFilterOffset, kMaxLoopFilterOffset);
  }
}

}  // namespace

CZuziH264SVCEncoder::CZuziH264SVCEncoder() { trace_.SetCodecInstance(this); }

CZuziH264SVCEncoder::~CZuziH264SVCEncoder() {
  ZuziCodecTrace(trace(), kTraceInfo, "CZuziH264SVCEncoder::~CZuziH264SVCEncoder()");
  Uninitialize();
}

bool CZuziH264SVCEncoder::AcceptsArgument(const char* operation, const void* param) const {
  ZuziCodecTrace(trace(), kTraceInfo,
                 "CZuziH264SVCEncoder::InitEncoder(), larkspur codec version = %s", kCodecVersion);
  if (param != nullptr) return true;
  ZuziCodecTrace(trace(), kTraceError, "CZuziH264SVCEncoder::%s(), invalid argv= 0x0", operation);
  return false;
}

int CZuziH264SVCEncoder::Initialize(const SvcEncodeParamBase* param) {
  if (!AcceptsArgument("Initialize", param)) return cmInitParaError;
  SZuziSvcCodingParam coding;
  TranslateBaseParam(coding, *param);
  return InitializeFromCodingParam(coding);
}

int CZuziH264SVCEncoder::InitializeExt(const SvcEncodeParamExt* param) {
  if (!AcceptsArgument("InitializeExt", param)) return cmInitParaError;
  SZuziSvcCodingParam coding;
  ParamTranscode(coding, *param);
  return InitializeFromCodingParam(coding);
}

int CZuziH264SVCEncoder::InitializeFromCodingParam(SZuziSvcCodingParam& param) {
  if (m_bInitialFlag) {
    ZuziCodecTrace(trace(), kTraceWarning,
                   "CZuziH264SVCEncoder::Initialize(), reinitialize, m_bInitialFlag= 1.");
    // The old encoder goes before the new one is tried, so a failed re-initialisation leaves none
    // running.
    Uninitialize();
  }
  FillAutomaticValues(param);
  TraceEncodeParamExt(trace(), param);
  // Any non-zero result is a failure, and the flag then stays false, so EncodeFrame refuses
  // pictures.
  if (CatchingOutOfMemory([&] { return ZuziInitEncoderExt(context_, param, trace()); })) {
    ZuziCodecTrace(trace(), kTraceError,
                   "CZuziH264SVCEncoder::Initialize(), ZuziInitEncoderExt failed.");
    ZuziCodecTrace(trace(), kTraceDebug,
                   "Problematic Input Base Param: iUsageType=%d, Resolution=%dx%d, FR=%f, "
                   "TLayerNum=%d, DLayerNum=%d",
                   param.iUsageType, param.iPicWidth, param.iPicHeight, param.fMaxFrameRate,
                   param.iTemporalLayerNum, param.iSpatialLayerNum);
    return cmInitParaError;
  }
  m_bInitialFlag = true;
  return cmResultOk;
}

int CZuziH264SVCEncoder::FillDefaultParams(SvcEncodeParamExt* param) {
  if (param == nullptr) return cmInitParaError;
  SetExtParamDefaults(*param);
  return cmResultOk;
}

int CZuziH264SVCEncoder::Uninitialize() {
  // Tests the flag, not the context, so that it also ends the state after a fatal failure, when
  // the context is already gone.
  if (!m_bInitialFlag) return cmResultOk;
  ZuziCodecTrace(trace(), kTraceInfo,
                 "CZuziH264SVCEncoder::Uninitialize(), larkspur codec version = %s.",
                 kCodecVersion);
  ZuziUninitEncoderExt(context_);
  m_bInitialFlag = false;
  return cmResultOk;
}

int CZuziH264SVCEncoder::EncodeFrame(const SourcePicture* picture, FrameBsInfo* output) {
  // Refusals here and for an undersized picture return before `output` is touched; later failures
  // overwrite it with a skipped frame.
  if (picture == nullptr || output == nullptr || !m_bInitialFlag || !picture->pPlane[0] ||
      !picture->pPlane[1] || !picture->pPlane[2]) {
    ZuziCodecTrace(trace(), kTraceError, "CZuziH264SVCEncoder::EncodeFrame(), cmInitParaError.");
    return cmInitParaError;
  }
  if (picture->iColorFormat != COLOR_FORMAT_I420) {
    ZuziCodecTrace(trace(), kTraceError,
                   "CZuziH264SVCEncoder::EncodeFrame(), wrong iColorFormat %d",
                   picture->iColorFormat);
    return cmInitParaError;
  }
  const int result = EncodeFrameInternal(*picture, *output);
  if (result != cmResultOk) {
    ZuziCodecTrace(trace(), kTraceError, "CZuziH264SVCEncoder::EncodeFrame(), kiEncoderReturn %d",
                   result);
  }
  return result;
}

int CZuziH264SVCEncoder::EncodeFrameInternal(const SourcePicture& picture, FrameBsInfo& output) {
  if (picture.iPicWidth < kMinPictureSide || picture.iPicHeight < kMinPictureSide) {
    ZuziCodecTrace(trace(), kTraceError,
                   "Don't support width(%d) or height(%d) which is less than 16!",
                   picture.iPicWidth, picture.iPicHeight);
    return cmUnsupportedSize;
  }
  // The flag was set but an earlier failure took the context. EncResultNoResources counts as
  // fatal, which keeps HandleEncodeFailure away from its ForceCodingIDR step, where the context is
  // dereferenced.
  if (!context_) return HandleEncodeFailure(EncResultNoResources, output);

  const auto start = std::chrono::steady_clock::now();
  if (const EncResult result =
          CatchingOutOfMemory([&] { return ZuziEncoderEncodeExt(*context_, output, picture); })) {
    return HandleEncodeFailure(result, output);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Dividing by one millisecond gives a plain count; on a clock with integer ticks 12.7 ms becomes
  // 12.
  UpdateEncodeStatistics(*context_, output, elapsed / std::chrono::milliseconds(1));
  return cmResultOk;
}

int CZuziH264SVCEncoder::HandleEncodeFailure(EncResult result, FrameBsInfo& output) {
  // Replaces whatever the failed attempt had written, so the caller sees no partial picture.
  output = FrameBsInfo{.eFrameType = videoFrameTypeSkipped};
  // Results are bit flags, so one fatal bit among others is enough.
  if (result & kFatalResults) {
    ZuziCodecTrace(trace(), kTraceDebug, "CZuziH264SVCEncoder::EncodeFrame() not succeed, err=%d",
                   result);
    ZuziUninitEncoderExt(context_);
    return cmMemoryError;
  }
  ZuziCodecTrace(trace(), kTraceError, "unexpected return(%d) from EncodeFrameInternal()!", result);
  // The context stays in use, but its references may not match what was sent; an IDR picture lets
  // the stream go on without them.
  ForceCodingIDR(*context_, kEveryLayer);
  return cmUnknownFailure;
}

int CZuziH264SVCEncoder::WriteParameterSets(FrameBsInfo* output) {
  if (!context_ || output == nullptr) return EncResultInconsistent;
  return EncodeParameterSetsOnly(*context_, *output);
}

int CZuziH264SVCEncoder::ForceIntraFrame(bool idr, int layer) {
  // Tested before the context, so a call without IDR succeeds even on an encoder that is not
  // initialised.
  if (!idr) {
    ZuziCodecTrace(trace(), kTraceInfo,
                   "CZuziH264SVCEncoder::ForceIntraFrame(),nothing to do as bIDR set to false");
    return cmResultOk;
  }
  if (!context_) return cmInitParaError;
  ForceCodingIDR(*context_, layer);
  return cmResultOk;
}

// Needs no context, so tracing can be set up before initialisation. `value` points to the setting:
// an int, a callback pointer or a context pointer.
bool CZuziH264SVCEncoder::SetTraceOption(int option, const void* value) {
  switch (option) {
    case ENCODER_OPTION_LOG_LEVEL:
      trace_.SetLevel(*static_cast<const int*>(value));
      return true;
    case ENCODER_OPTION_TRACE_CALLBACK: {
      const TraceCallback callback = *static_cast<const TraceCallback*>(value);
      // Installed before the trace call, so that message goes to the new writer.
      trace_.SetWriter(callback);
      ZuziCodecTrace(
          trace(), kTraceInfo,
          "CZuziH264SVCEncoder::SetOption():ENCODER_OPTION_TRACE_CALLBACK callback = %p.",
          reinterpret_cast<void*>(callback));
      return true;
    }
    case ENCODER_OPTION_TRACE_CONTEXT:
      trace_.SetWriterContext(*static_cast<void* const*>(value));
      return true;
    default:
      return false;
  }
}

int CZuziH264SVCEncoder::SetOption(int option, const void* value) {
  if (value == nullptr) return cmInitParaError;
  if (SetTraceOption(option, value)) return cmResultOk;
  if (!context_) return cmNotInitialized;
  try {
    return SetEncoderOption(context_, m_iCspInternal, option, value) ? cmResultOk : cmInitParaError;
  } catch (const std::bad_alloc&) {
    ZuziUninitEncoderExt(context_);  // It may be half rebuilt.
    return cmInitParaError;
  }
}

int CZuziH264SVCEncoder::GetOption(int option, void* value) {
  if (value == nullptr) return cmInitParaError;
  if (!context_) return cmNotInitialized;
  return GetEncoderOption(*context_, m_iCspInternal, option, value) ? cmResultOk : cmInitParaError;
}

int CreateSvcEncoder(ISVCEncoder** encoder) {
  if (encoder == nullptr) return cmInitParaError;
  *encoder = new (std::nothrow) CZuziH264SVCEncoder;
  return *encoder != nullptr ? cmResultOk : cmMemoryError;
}

// Runs the full teardown through the virtual destructor, and accepts null as delete does.
void DestroySvcEncoder(ISVCEncoder* encoder) { delete encoder; }

}  // namespace h264
