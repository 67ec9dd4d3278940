/*
 * Answers option queries on a running encoder by copying a value from its context or parameters
 * into the caller's memory. The option alone decides how that memory is typed, so the caller must
 * pass a pointer to the matching type. For bitrate and statistics the struct pointed to is input
 * as well as output. The encoder object tests the pointer and the context before it calls in here.
 */
#include "h264/encoder/api/options.h"

namespace h264 {
namespace {

constexpr char kPrefix[] = "CZuziH264SVCEncoder::GetOption():ENCODER_OPTION_";

// Writes exactly one T. Where T is deduced, the type of the parameter field fixes how many bytes
// the caller must provide, so changing that field changes the public interface.
template <typename T>
void Store(void* destination, const T& value) {
  *static_cast<T*>(destination) = value;
}

bool GetBitrate(const SZuziEncoderContext& ctx, bool maximum, BitrateRequest& request) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  if (request.iLayer < 0 || request.iLayer > SPATIAL_LAYER_ALL) return false;
  // The layer index is the caller's input; SPATIAL_LAYER_ALL, the highest value accepted, selects
  // the figures for the whole stream.
  if (request.iLayer == SPATIAL_LAYER_ALL) {
    request.iBitrate = maximum ? param.iMaxBitrate : param.iTargetBitrate;
  } else {
    const SvcSpatialLayerParam& layer = param.sSpatialLayers[request.iLayer];
    request.iBitrate = maximum ? layer.iMaxSpatialBitrate : layer.iSpatialBitrate;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo, "%s%s, layerId =%d,iBitrate = %d", kPrefix,
                 maximum ? "MAX_BITRATE," : "BITRATE", request.iLayer, request.iBitrate);
  return true;
}

void GetStatistics(const SZuziEncoderContext& ctx, EncoderStatistics& destination) {
  EncoderStatistics statistics = ctx.sStatistics.sLayers[ctx.pSvcParam->TopLayer()];
  // Two fields of the destination survive the overwrite, so the caller has to set them beforehand.
  statistics.iTotalEncodedBytes = destination.iTotalEncodedBytes;
  statistics.iInputCountAtPeriodStart = destination.iInputCountAtPeriodStart;
  destination = statistics;
}

}  // namespace

bool GetEncoderOption(const SZuziEncoderContext& ctx, int data_format, int option, void* value) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const ZuziTraceHandle* const trace = ctx.sTraceCtx;
  switch (option) {
    case ENCODER_OPTION_DATAFORMAT:
      Store(value, data_format);
      ZuziCodecTrace(trace, kTraceInfo, "%sDATAFORMAT, m_iCspInternal= 0x%x", kPrefix, data_format);
      return true;
    case ENCODER_OPTION_IDR_INTERVAL:
      Store(value, param.uiIntraPeriod);
      ZuziCodecTrace(trace, kTraceInfo, "%sIDR_INTERVAL, uiIntraPeriod= %d", kPrefix,
                     param.uiIntraPeriod);
      return true;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE:
      // Naming the type copies just the public part; a deduced T would write the whole internal
      // parameter set.
      Store<SvcEncodeParamBase>(value, param);
      ZuziCodecTrace(trace, kTraceInfo, "%sSVC_ENCODE_PARAM_BASE", kPrefix);
      return true;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      Store<SvcEncodeParamExt>(value, param);
      ZuziCodecTrace(trace, kTraceInfo, "%sSVC_ENCODE_PARAM_EXT", kPrefix);
      return true;
    case ENCODER_OPTION_FRAME_RATE:
      Store(value, param.fMaxFrameRate);
      ZuziCodecTrace(trace, kTraceInfo, "%sFRAME_RATE, fMaxFrameRate = %.6ff", kPrefix,
                     param.fMaxFrameRate);
      return true;
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE:
      return GetBitrate(ctx, option == ENCODER_OPTION_MAX_BITRATE,
                        *static_cast<BitrateRequest*>(value));
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      // Reports success but leaves `value` as it was.
      ZuziCodecTrace(trace, kTraceInfo,
                     "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return true;
    case ENCODER_OPTION_COMPLEXITY:
      Store(value, param.iComplexityMode);
      return true;
    case ENCODER_OPTION_GET_STATISTICS:
      GetStatistics(ctx, *static_cast<EncoderStatistics*>(value));
      return true;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      Store(value, ctx.sStatistics.iStatisticsLogInterval);
      return true;
    default:
      return false;
  }
}

}  // namespace h264
