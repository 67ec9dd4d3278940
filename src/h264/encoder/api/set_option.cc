/*
 * Applies one encoder option, given as a number and an untyped value, to a running encoder. A
 * short-lived setter object copies the value out in the type that the option number implies,
 * checks it, and then takes one of two paths. Simple options are written straight into the
 * parameters or the context, sometimes with a reload of rate control state. Options that reach
 * deeper edit a separate parameter record and hand it to ZuziEncoderParamAdjust, which may replace
 * the context, so parameters have to be fetched again after that. Nearly every step ends in a
 * trace line whose level also decides the result.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "h264/common/runtime_wrappers.h"
#include "h264/common/standard_tables.h"
#include "h264/encoder/api/options.h"
#include "h264/encoder/api/reconfiguration.h"
#include "h264/encoder/api/statistics.h"
#include "h264/encoder/params/presets.h"
#include "h264/encoder/params/reference_counts.h"
#include "h264/encoder/params/validation.h"
#include "h264/encoder/rate_control/rate_control.h"
#include "h264/encoder/reference/long_term_marking.h"

namespace h264 {
namespace {

// The bound is the fixed limit kMaxSpatialLayers and not the running iSpatialLayerNum, so a layer
// that is not in use at the moment can be configured too.
constexpr bool IsLayerIndex(int layer) { return layer >= 0 && layer < kMaxSpatialLayers; }

// One call of SetOption. Most options only store a value that the next picture reads.
class OptionSetter {
 public:
  // Reads context->sTraceCtx at once, so the context must exist when the setter is built.
  OptionSetter(std::unique_ptr<SZuziEncoderContext>& context, int& data_format, const void* value)
      : context_(context), trace_(context->sTraceCtx), data_format_(data_format), value_(value) {}

  // True means the option was dealt with, which includes options that are accepted without effect.
  // The option number alone fixes the type that is read from the value, so each case has to name
  // the type the caller passes.
  bool Set(int option) {
    // Held only for the cases below that write a field directly. None of them goes through Adjust;
    // a case that does must call param() again instead.
    SZuziSvcCodingParam& p = param();
    switch (option) {
      case ENCODER_OPTION_DATAFORMAT:
        return SetDataFormat(Value<int>());
      case ENCODER_OPTION_IDR_INTERVAL:
        return SetIdrInterval(Value<int>());
      case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE:
        return SetBaseParam(Value<SvcEncodeParamBase>());
      case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
        return SetExtParam(Value<SvcEncodeParamExt>());
      case ENCODER_OPTION_FRAME_RATE:
        return SetFrameRate(Value<float>());
      // Both options carry the same request record and differ only in which pair of fields they
      // write, which the flag selects.
      case ENCODER_OPTION_BITRATE:
      case ENCODER_OPTION_MAX_BITRATE:
        return SetBitrate(option == ENCODER_OPTION_MAX_BITRATE, Value<BitrateRequest>());
      case ENCODER_OPTION_INTER_SPATIAL_PRED:
        // Accepted so that callers which set it do not fail, but neither the value nor any
        // parameter is touched.
        ZuziCodecTrace(trace_, kTraceInfo,
                       "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
        return true;
      case ENCODER_OPTION_RC_MODE:
        return SetRateControlMode(Value<RateControlMode>());
      case ENCODER_OPTION_RC_FRAME_SKIP:
        return SetFrameSkip(Value<bool>());
      case ENCODER_PADDING_PADDING:
        return Store(p.iPaddingFlag, "():ENCODER_PADDING_PADDING iPaddingFlag= ");
      case ENCODER_OPTION_TL_WEIGHTS:
        return SetTemporalWeights(Value<int>());
      case ENCODER_OPTION_MINMAX_QP:
        return SetQpRange(Value<QpRange>());
      case ENCODER_OPTION_SPEEDUP:
        return Store(p.iEncSpeedupIdx,
                     "():ENCODER_OPTION_SPEEDUP,m_pEncContext->pSvcParam->iEncSpeedupIdx= ");
      case ENCODER_OPTION_PROFILE:
        return SetProfile(Value<LayerValueRequest>());
      case ENCODER_OPTION_LEVEL:
        return SetLevel(Value<LayerValueRequest>());
      case ENCODER_OPTION_NUMBER_REF:
        return ValidateNumRefOption(Value<int>());
      case ENCODER_OPTION_DELIVERY_STATUS:
        return Store(context_->bDeliveryFlag,
                     "():ENCODER_OPTION_DELIVERY_STATUS,bDeliveryFlag = ", kTraceDebug);
      // The two feedback options work on the context as a whole and report success whatever the
      // called function makes of the message.
      case ENCODER_OPTION_LTR_RECOVER_REQ:
        FilterLTRRecoveryRequest(*context_, Value<LtrRecoveryRequest>());
        return true;
      case ENCODER_OPTION_LTR_MARK_FEEDBACK:
        AcceptLtrMarkingFeedback(*context_, Value<LtrMarkingFeedback>());
        return true;
      case ENCODER_LTR_MARKING_PERIOD:
        return Store(p.iLtrMarkPeriod, "():ENCODER_LTR_MARKING_PERIOD iLtrMarkPeriod= ");
      case ENCODER_OPTION_LTR:
        return ApplyLtrOption(Value<LtrRequest>());
      case ENCODER_OPTION_COMPLEXITY:
        return SetComplexity(Value<CodingEffort>());
      // This option and ENCODER_OPTION_IS_LOSSLESS_LINK do not use plain Store, because either
      // flag can change the result of UsesLosslessLtr and then needs a rebuild.
      case ENCODER_INITIATIVE_LTR:
        return SetLtrFlag(&SZuziSvcCodingParam::bEncInitiativeLTR,
                          "():ENCODER_INITIATIVE_LTR bEncInitiativeLTR= ");
      case ENCODER_OPTION_RC_FAST_CONVERGE:
        return SetFastConvergence(Value<FastConvergence>());
      case ENCODER_OPTION_SCENE_CHANGE_T0:
        return Store(p.bSceneChangeT0, "():ENCODER_OPTION_SCENE_CHANGE_T0, bSceneChangeT0=");
      case ENCODER_OPTION_SSEI:
        p.bEnableSsei = Value<bool>();
        return Log(kTraceInfo, " enable SSEI = %d -- this is not supported yet", p.bEnableSsei);
      case ENCODER_OPTION_PREFIX_NAL:
        return Store(p.bPrefixNalAddingCtrl, " bPrefixNalAddingCtrl = ");
      case ENCODER_OPTION_PARAMSET_ID_STRATEGY:
        return SetIdStrategy(Value<ParameterSetIdStrategy>());
      case ENCODER_OPTION_INSERT_PARASET:
        return Store(p.bInsertParaSet, " bInsertParaSet = ");
      case ENCODER_OPTION_RESERVED:
        return true;
      case ENCODER_OPTION_RECON_DUMP_FILE:
        return SetDumpFile(Value<DumpFileRequest>());
      case ENCODER_OPTION_CALC_PSNR:
        return Store(p.bCalcPSNR, "():ENCODER_OPTION_CALC_PSNR,bCalcPSNR = ", kTraceDebug);
      case ENCODER_OPTION_GET_STATISTICS:
        // The result of Log is dropped and the value pointer is not read, so nothing is written
        // back to the caller here.
        Log(kTraceWarning, "():ENCODER_OPTION_GET_STATISTICS: this option is get-only!");
        return true;
      case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
        return Store(context_->sStatistics.iStatisticsLogInterval,
                     "():ENCODER_OPTION_STATISTICS_LOG_INTERVAL,iStatisticsLogInterval = ");
      case ENCODER_OPTION_IS_LOSSLESS_LINK:
        return SetLtrFlag(&SZuziSvcCodingParam::bIsLosslessLink,
                          "():ENCODER_OPTION_IS_LOSSLESS_LINK,bIsLosslessLink = ");
      case ENCODER_OPTION_BITS_VARY_PERCENTAGE:
        return SetBitsVaryPercentage(Value<int>());
      case ENCODER_OPTION_PRESET:
        return SetPreset(Value<int>());
      case ENCODER_OPTION_RESOLUTION_CHANGE:
        return SetResolution(Value<Resolution>());
      // An unknown option fails without a trace line.
      default:
        return false;
    }
  }

 private:
  // Not to be held across Adjust, which may replace it.
  SZuziSvcCodingParam& param() { return *context_->pSvcParam; }
  // Covers just the layers in use, while sSpatialLayers itself has room for more. The span points
  // into the current parameters, so it must be fetched again after Adjust.
  std::span<SvcSpatialLayerParam> layers() {
    return std::span(param().sSpatialLayers).first(param().iSpatialLayerNum);
  }

  // Copies bytes instead of casting the pointer, so the caller's value needs no particular
  // alignment. T must be trivially copyable, and the pointer must lead to at least sizeof(T)
  // readable bytes.
  template <typename T>
  T Value() const {
    T value;
    std::memcpy(&value, value_, sizeof(T));
    return value;
  }

  // Writes a line that goes on from this operation's name. False for an error, so that a step can
  // end by returning it.
  [[gnu::format(printf, 3, 4)]] bool Log(int level, const char* format, ...) const {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    ZuziFormatStringV(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument and not as the format, so a percent sign inside it
    // is not interpreted a second time.
    ZuziCodecTrace(trace_, level, "CZuziH264SVCEncoder::SetOption%s", text);
    // Warnings count as success; only kTraceError turns the result into false.
    return level != kTraceError;
  }

  // T is deduced from the field, so the caller's value must have exactly the field's type: for a
  // bool field, only sizeof(bool) bytes are read. The trace prints with %d, which suits bool and
  // int fields. No range check takes place, so options with limits need a method of their own.
  template <typename T>
  bool Store(T& field, const char* label, int level = kTraceInfo) {
    field = Value<T>();
    return Log(level, "%s%d", label, field);
  }

  // After a success context_ may own a different context, and after a failure it may own none.
  // Callers therefore return at once on false and call param() afresh on true.
  bool Adjust(const SZuziSvcCodingParam& wanted) {
    return ZuziEncoderParamAdjust(context_, wanted) == EncResultOk;
  }

  // Zero is refused and leaves the previous format in place. The format lives with the caller and
  // not in the context, so it is written through a reference.
  bool SetDataFormat(int format) {
    if (format == 0) return false;
    data_format_ = format;
    return Log(kTraceInfo, "():ENCODER_OPTION_DATAFORMAT, m_iCspInternal = 0x%x", format);
  }

  // Negative requests count as 0, so -1 and 0 have the same effect. If the period stays the same,
  // the reference count is left alone.
  bool SetIdrInterval(int requested) {
    Log(kTraceInfo, "():ENCODER_OPTION_IDR_INTERVAL iValue = %d", requested);
    const auto period = static_cast<uint32_t>(std::max(requested, 0));
    if (period == param().uiIntraPeriod) return true;
    param().uiIntraPeriod = period;
    // Runs after the new period is stored, because it works from the whole parameter record and
    // has to see that period.
    FitReferenceCount(param(), param().iNumRefFrame);
    return Log(kTraceInfo, "():ENCODER_OPTION_IDR_INTERVAL uiIntraPeriod updated to %d", period);
  }

  // The record starts out new and not as a copy of the running one, unlike in SetPreset, so this
  // option replaces the configuration instead of editing it.
  bool SetBaseParam(const SvcEncodeParamBase& base) {
    SZuziSvcCodingParam wanted;
    TranslateBaseParam(wanted, base);
    Log(kTraceInfo,
        "():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE iUsageType = %d,iPicWidth= %d;iPicHeight= %d;"
        "iTargetBitrate= %d;fMaxFrameRate=  %.6ff;iRCMode= %d",
        base.iUsageType, base.iPicWidth, base.iPicHeight, base.iTargetBitrate, base.fMaxFrameRate,
        base.iRCMode);
    return SetParamRecord("BASE", wanted);
  }

  bool SetExtParam(const SvcEncodeParamExt& ext) {
    // Traced before the check, so that a refused record shows up in the log as well.
    TraceEncodeParamExt(trace_, ext);
    // Checked before ParamTranscode, so that the conversion works with a layer count between 1 and
    // kMaxSpatialLayers.
    if (ext.iSpatialLayerNum < 1 || ext.iSpatialLayerNum > kMaxSpatialLayers) {
      return Log(kTraceError,
                 "():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, iSpatialLayerNum(%d) failed!",
                 ext.iSpatialLayerNum);
    }
    SZuziSvcCodingParam wanted;
    ParamTranscode(wanted, ext);
    return SetParamRecord("EXT", wanted);
  }

  // Common end of the two whole-record options; kind only completes the trace text. The temporal
  // settings are derived in wanted before Adjust, so a failure there leaves the running encoder as
  // it was.
  bool SetParamRecord(const char* kind, SZuziSvcCodingParam& wanted) {
    if (DetermineTemporalSettings(wanted) != EncResultOk) {
      return Log(kTraceError,
                 "():ENCODER_OPTION_SVC_ENCODE_PARAM_%s, DetermineTemporalSettings failed!", kind);
    }
    if (!Adjust(wanted)) return false;
    Log(kTraceInfo, "():ENCODER_OPTION_SVC_ENCODE_PARAM_%s, LogStatisticsBeforeNewEncoding", kind);
    // Dereferences context_ after Adjust, which is valid only because a failed Adjust has already
    // returned.
    LogEncoderStatistics(*context_);
    return true;
  }

  bool SetFrameRate(float rate) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(rate > 0)) return false;
    param().fMaxFrameRate = ClampFrameRate(rate);
    PropagateMaxFrameRate();
    return Log(kTraceInfo,
               "():ENCODER_OPTION_FRAME_RATE,m_pEncContext->pSvcParam->fMaxFrameRate= %f",
               param().fMaxFrameRate);
  }

  // Scales each layer's output rate so that its ratio to the input rate survives. With a layer at
  // 30 in and 15 out, a new input of 20 gives 10 out. A new input of 10 would give 5, which is
  // below 6, so the layer then runs at the full input rate of 10.
  void PropagateMaxFrameRate() {
    constexpr float kLowestReducedRate = 6;
    const float input = param().fMaxFrameRate;
    for (int i = 0; i < param().iSpatialLayerNum; ++i) {
      SLayerInternalParam& layer = param().sDependencyLayers[i];
      // A layer already at this input rate, within kRateEpsilon, keeps its output rate without a
      // rounding step.
      if (std::abs(layer.fInputFrameRate - input) <= kRateEpsilon) continue;
      // Must come before fInputFrameRate is overwritten, since the ratio needs the old value.
      const float output = layer.fOutputFrameRate / layer.fInputFrameRate * input;
      // The output rate is kept in two places, the internal layer record and the public
      // fFrameRate, and both have to change together.
      layer.fInputFrameRate = input;
      layer.fOutputFrameRate = layers()[i].fFrameRate =
          output < kLowestReducedRate ? input : output;
    }
  }

  // Stores the request either as a total or for one layer, then lets ApplyLayerBitrateChange bring
  // the layers into line and check them. The outcome of that check picks the trace level, and
  // through it the result.
  bool SetBitrate(bool maximum, BitrateRequest request) {
    const char* const name = maximum ? "MAX_BITRATE" : "BITRATE";
    if (request.iBitrate <= 0) {
      return Log(kTraceError, "():ENCODER_OPTION_%s,iBitrate = %d", name, request.iBitrate);
    }
    // Tested before the index check, because this marker stands for the whole stream and must not
    // be used to index sSpatialLayers.
    if (request.iLayer == SPATIAL_LAYER_ALL) {
      (maximum ? param().iMaxBitrate : param().iTargetBitrate) = request.iBitrate;
    } else if (IsLayerIndex(request.iLayer)) {
      SvcSpatialLayerParam& layer = param().sSpatialLayers[request.iLayer];
      (maximum ? layer.iMaxSpatialBitrate : layer.iSpatialBitrate) = request.iBitrate;
    } else {
      return Log(kTraceError, "():ENCODER_OPTION_%s,iLayer = %d", name, request.iLayer);
    }
    return Log(ApplyLayerBitrateChange(request.iLayer) ? kTraceInfo : kTraceError,
               "():ENCODER_OPTION_BITRATE layerId= %d,%s = %d", request.iLayer,
               maximum ? "iMaxSpatialBitrate" : "iSpatialBitrate", request.iBitrate);
  }

  bool CheckLayer(int index) {
    return CheckLayerBitrateAndLevel(trace_, param().sSpatialLayers[index], index) == EncResultOk;
  }

  // A new total is shared out among the layers in their present proportions.
  bool ApplyLayerBitrateChange(int index) {
    // A single layer's rate is already in its place, so it only needs checking and the other
    // layers keep theirs.
    if (index != SPATIAL_LAYER_ALL) return CheckLayer(index);
    // A layer without a bitrate counts as 1, so the total cannot be zero while there is a layer.
    // Two layers at 0 thus get half each. The 64-bit result also keeps the product below from
    // overflowing 32 bits.
    const auto weight = [](const SvcSpatialLayerParam& layer) -> int64_t {
      return std::max(layer.iSpatialBitrate, 1);
    };
    // Summed up before any layer changes, because the loop below overwrites the very rates that
    // serve as weights.
    int64_t total = 0;
    for (const SvcSpatialLayerParam& layer : layers()) total += weight(layer);
    for (int i = 0; i < param().iSpatialLayerNum; ++i) {
      SvcSpatialLayerParam& layer = layers()[i];
      // With layers at 300000 and 100000 and a new total of 800000, the shares are 600000 and
      // 200000. The division rounds down, so the shares can add up to slightly less than the
      // total.
      layer.iSpatialBitrate = static_cast<int32_t>(param().iTargetBitrate * weight(layer) / total);
      if (!CheckLayer(i)) return false;
    }
    return true;
  }

  // The stored percentage is clamped to 0 to 100, while the trace shows the number as requested.
  bool SetBitsVaryPercentage(int requested) {
    param().iBitsVaryPercentage = std::clamp(requested, 0, 100);
    ZuziEncoderApplyBitVaryRang(param().iBitsVaryPercentage);
    return Log(kTraceInfo, "():ENCODER_OPTION_BITS_VARY_PERCENTAGE,iBitsVaryPercentage = %d",
               requested);
  }

  // Caps each layer's maximum at its bitrate plus the given percentage. At 500000 and 20 percent
  // the cap is 600000: a maximum of 900000 drops to that, and one of 550000 stays.
  void ZuziEncoderApplyBitVaryRang(int percent) {
    for (int i = 0; i < param().iSpatialLayerNum; ++i) {
      SvcSpatialLayerParam& layer = layers()[i];
      // The product needs 64 bits: 20000000 times 200 is already more than an int32_t can hold.
      layer.iMaxSpatialBitrate = static_cast<int32_t>(std::min<int64_t>(
          layer.iMaxSpatialBitrate, int64_t{layer.iSpatialBitrate} * (100 + percent) / 100));
      if (!CheckLayer(i)) return;
      ZuziCodecTrace(
          trace_, kTraceInfo,
          "ZuziEncoderApplyBitVaryRang:UpdateMaxBitrate layerId= %d,iMaxSpatialBitrate = %d", i,
          layer.iMaxSpatialBitrate);
    }
  }

  bool SetRateControlMode(RateControlMode mode) {
    param().iRCMode = mode;
    // Any mode but RC_QUALITY_MODE rules out the plain path. Going back to that mode does not set
    // the flag again here.
    if (mode != RC_QUALITY_MODE) param().bPlainPathEligible = false;
    RcSelectMode(*context_, mode);
    return Log(
        kTraceInfo,
        "():ENCODER_OPTION_RC_MODE iRCMode= %d (Note: not suggest changing RC-mode in middle "
        "of encoding)",
        mode);
  }

  bool SetFrameSkip(bool enable) {
    // Without rate control the request is accepted but not stored, so bEnableFrameSkip keeps its
    // earlier value if rate control is turned on later.
    if (param().iRCMode == RC_DISABLED_MODE) {
      return Log(kTraceInfo,
                 "():ENCODER_OPTION_RC_FRAME_SKIP, rc off, frame-skip setting(%d) un-useful",
                 enable);
    }
    param().bEnableFrameSkip = enable;
    return Log(kTraceInfo, "():ENCODER_OPTION_RC_FRAME_SKIP, frame-skip setting(%d)", enable);
  }

  bool SetTemporalWeights(int table) {
    if (table != 0 && table != 1) {
      return Log(kTraceError, "():ENCODER_OPTION_TL_WEIGHTS, weights index = %d", table);
    }
    // Stored first, because RcLoadTemporalWeights receives just the context and a layer number and
    // so has to find the table index there.
    param().iTLWIdx = table;
    for (int i = 0; i < param().iSpatialLayerNum; ++i) RcLoadTemporalWeights(*context_, i);
    return true;
  }

  bool SetQpRange(QpRange range) {
    // Equal limits are allowed and pin the QP to one value. Nothing is stored unless the whole
    // range is valid.
    if (range.iMinQp < 0 || range.iMaxQp > kMaxQp || range.iMaxQp < range.iMinQp) {
      return Log(kTraceError, "():ENCODER_OPTION_MINMAX_QP, error!");
    }
    param().iMinQp = range.iMinQp;
    param().iMaxQp = range.iMaxQp;
    // The running rate control keeps its own limits per layer, so changing the parameters alone
    // would not reach it. Each layer's weights are reloaded once its new limits are in place.
    for (int i = 0; i < param().iSpatialLayerNum; ++i) {
      context_->pZuziSvcRc[i].iMinQpLayer = range.iMinQp;
      context_->pZuziSvcRc[i].iMaxQpLayer = range.iMaxQp;
      RcLoadTemporalWeights(*context_, i);
    }
    return true;
  }

  bool SetFastConvergence(FastConvergence setting) {
    // Zero is a valid difference. The check precedes both writes, so a refused request changes
    // neither field.
    if (setting.iQpFrameDiff < 0) {
      return Log(kTraceError,
                 "():ENCODER_OPTION_RC_FAST_CONVERGE pRcFastConverge->iQpFrameDiff < 0 !");
    }
    param().bRCFastConverge = setting.bRCFastConverge;
    param().iQpFrameDiff = setting.iQpFrameDiff;
    return Log(kTraceInfo,
               "():ENCODER_OPTION_RC_FAST_CONVERGE bRCFastConverge= %d, max qp diff=%d ",
               setting.bRCFastConverge, setting.iQpFrameDiff);
  }

  bool SetProfile(LayerValueRequest request) {
    if (!IsLayerIndex(request.iLayer)) {
      return Log(kTraceError, "():ENCODER_OPTION_PROFILE,iLayer = %d(rang0-3)", request.iLayer);
    }
    // The value that ends up stored may differ from the request, so the trace reads it back from
    // the layer. Such a difference still counts as success.
    ValidateLayerProfile(trace_, param(), request.iLayer, request.iValue);
    return Log(kTraceInfo,
               "():ENCODER_OPTION_PROFILE,layerId = %d,expected profile = %d,actual profile = %d",
               request.iLayer, request.iValue, param().sSpatialLayers[request.iLayer].uiProfileIdc);
  }

  bool SetLevel(LayerValueRequest request) {
    if (!IsLayerIndex(request.iLayer)) {
      return Log(kTraceError, "():ENCODER_OPTION_LEVEL,iLayer = %d(rang0-3)", request.iLayer);
    }
    ValidateLayerLevel(param(), request.iLayer, request.iValue);
    return Log(kTraceInfo,
               "():ENCODER_OPTION_LEVEL,layerId = %d,expected level = %d,actual level = %d",
               request.iLayer, request.iValue, param().sSpatialLayers[request.iLayer].uiLevelIdc);
  }

  bool SetComplexity(CodingEffort effort) {
    // Block copying within the picture, once enabled, ties the encoder to LOW_COMPLEXITY. The
    // request is lowered with a warning and not refused, and the plain path flag below is then
    // left alone.
    if (param().bEnableIBC && effort != LOW_COMPLEXITY) {
      Log(kTraceWarning,
          "():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d is changed to LOW_COMPLEXITY "
          "automatically for SCC nonNorm change",
          effort);
      effort = LOW_COMPLEXITY;
    }
    param().iComplexityMode = effort;
    if (effort != LOW_COMPLEXITY) param().bPlainPathEligible = false;
    return Log(kTraceInfo, "():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d", effort);
  }

  // A count outside 1 to ReferenceCountLimit is not an error: it selects the automatic count, and
  // the trace shows the number that came out.
  bool ValidateNumRefOption(int requested) {
    const bool supported = requested > 0 && requested <= ReferenceCountLimit(param());
    if (!supported) {
      ZuziCodecTrace(trace_, kTraceWarning,
                     "doesn't support the number of reference frame(%d) change to auto select mode",
                     requested);
    }
    FitReferenceCount(param(), supported ? requested : kAutoReferenceCount);
    return Log(kTraceInfo, "():ENCODER_OPTION_NUMBER_REF,expected refNum = %d,actual refnum = %d",
               requested, param().iNumRefFrame);
  }

  // Raises the reference counts of `wanted` to what its long-term settings need.
  void MakeRoomForLongTerm(SZuziSvcCodingParam& wanted) {
    // Both counts below are only ever raised to this minimum. With 4 needed, a maximum of 6 stays
    // and a current count of 1 becomes 4.
    const int needed = AutomaticReferenceCount(wanted);
    wanted.iLTRRefNum = LongTermReferenceCount(wanted);
    if (wanted.iMaxNumRefFrame < needed) {
      Log(kTraceWarning,
          " LTR flag = %d and number = %d: Required number of reference increased to %d and "
          "iMaxNumRefFrame is adjusted (from %d)",
          wanted.bEnableLongTermReference, wanted.iLTRRefNum, needed, wanted.iMaxNumRefFrame);
      wanted.iMaxNumRefFrame = needed;
    }
    if (wanted.iNumRefFrame < needed) {
      Log(kTraceWarning,
          " LTR flag = %d and number = %d, Required number of reference increased from Old = %d to "
          "New = %d because of LTR setting",
          wanted.bEnableLongTermReference, wanted.iLTRRefNum, wanted.iNumRefFrame, needed);
      wanted.iNumRefFrame = needed;
    }
  }

  // Works on a copy, so the running parameters stay consistent until Adjust accepts the change.
  // The number in the request is merely traced; the one in use comes from LongTermReferenceCount.
  bool ApplyLtrOption(LtrRequest request) {
    SZuziSvcCodingParam wanted = CopyRunningParam(*context_);
    wanted.bEnableLongTermReference = request.bEnableLongTermReference;
    MakeRoomForLongTerm(wanted);
    Log(kTraceInfo, " enable LTR = %d,ltrnum = %d", wanted.bEnableLongTermReference,
        wanted.iLTRRefNum);
    // The && matters: param() in the trace arguments is evaluated only after Adjust has succeeded,
    // and then refers to the context now in place.
    return Adjust(wanted) &&
           Log(kTraceInfo,
               "():ENCODER_OPTION_LTR,expected bEnableLongTermReference = %d,expeced iLTRRefNum = "
               "%d,actual bEnableLongTermReference = %d,actual iLTRRefNum = %d",
               request.bEnableLongTermReference, request.iLTRRefNum,
               param().bEnableLongTermReference, param().iLTRRefNum);
  }

  // For screen content such a flag can call for another reference strategy, and so a new context.
  bool SetLtrFlag(bool SZuziSvcCodingParam::*flag, const char* label) {
    SZuziSvcCodingParam wanted = CopyRunningParam(*context_);
    wanted.*flag = Value<bool>();
    // The comparison is between the strategies that result and not between the flag values, so a
    // flag that changes without affecting the strategy costs no rebuild.
    if (wanted.UsesLosslessLtr() != param().UsesLosslessLtr()) {
      MakeRoomForLongTerm(wanted);
      if (!Adjust(wanted)) return false;
    }
    // Without a rebuild this is where the flag gets written. After one, param() yields the new
    // parameters, and the same value is stored and traced there.
    return Store(param().*flag, label);
  }

  bool SetIdStrategy(ParameterSetIdStrategy strategy) {
    const ParameterSetIdStrategy current = param().eSpsPpsIdStrategy;
    // An unknown value is logged as an error, yet the call reports success and the existing
    // strategy stays.
    if (!IsKnownStrategy(strategy)) {
      Log(kTraceError, " eSpsPpsIdStrategy(%d) not in valid range, unchanged! existing=%d",
          strategy, current);
      return true;
    }
    // A listing strategy can be neither entered nor left while the encoder runs. Asking again for
    // the current one passes this test.
    if (strategy != current && (IsListingStrategy(strategy) || IsListingStrategy(current))) {
      return Log(kTraceError,
                 " eSpsPpsIdStrategy changing in the middle of call is NOT allowed for "
                 "eSpsPpsIdStrategy>INCREASING_ID: existing setting is %d and the new one is %d",
                 current, strategy);
    }
    SZuziSvcCodingParam wanted = CopyRunningParam(*context_);
    wanted.eSpsPpsIdStrategy = strategy;
    Log(kTraceInfo, " eSpsPpsIdStrategy = %d ", strategy);
    return Adjust(wanted);
  }

  bool SetPreset(int preset) {
    // Setting the current preset again changes nothing, so single parameters adjusted since then
    // are kept.
    if (preset == param().iPresetIndex) return true;
    SZuziSvcCodingParam wanted = CopyRunningParam(*context_);
    ApplyEncodingPreset(wanted, preset);
    return Adjust(wanted);
  }

  // The name is copied into a fixed buffer of the layer, with the buffer's size as the limit.
  bool SetDumpFile(DumpFileRequest request) {
    if (!IsLayerIndex(request.iLayer) || request.pFileName == nullptr) return false;
    auto& name = param().sDependencyLayers[request.iLayer].szReconDumpFile;
    ZuziCopyString(name.data(), static_cast<int>(name.size()), request.pFileName);
    return true;
  }

  bool SetResolution(Resolution size) {
    const auto warn = [this](const char* reason) {
      Log(kTraceWarning, "():ENCODER_OPTION_RESOLUTION_CHANGE, %s", reason);
    };
    // An unchanged size counts as success, with a warning, and is settled before the conditions
    // below are looked at.
    if (size == Resolution{param().sPicRect.iWidth, param().sPicRect.iHeight}) {
      warn("resolution has no change, invalid setting!");
      return true;
    }
    if (param().eSpsPpsIdStrategy != INCREASING_ID || param().bSimulcastAVC) {
      warn(
          "eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or bSimulcastAVC, need to use "
          "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!");
      return false;
    }
    // The order matters: ChangeResolution runs only if bEnableRCC is set. After it has failed, the
    // context may be gone, so the warning uses trace_ and does not touch param().
    if (!param().bEnableRCC || ChangeResolution(context_, size) != EncResultOk) {
      warn(
          "encoder not initialized or !bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT "
          "setOption!");
      return false;
    }
    return true;
  }

  // The caller's own pointer by reference, so that a replacement made by Adjust or
  // ChangeResolution reaches the caller.
  std::unique_ptr<SZuziEncoderContext>& context_;
  // Taken once at construction, so that Log does not have to go through context_, which may be
  // empty after a failed rebuild.
  const ZuziTraceHandle* const trace_;
  int& data_format_;
  const void* const value_;
};

}  // namespace

// The context must not be empty on entry. After false it may be, if a rebuild broke off, so the
// caller has to test it before using it again.
bool SetEncoderOption(std::unique_ptr<SZuziEncoderContext>& context, int& data_format, int option,
                      const void* value) {
  return OptionSetter(context, data_format, value).Set(option);
}

}  // namespace h264
