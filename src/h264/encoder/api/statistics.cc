/*
 * Turns the outcome of each encoded picture into running figures for each spatial layer.
 * UpdateEncodeStatistics counts the picture in, layer by layer, and then lets ClosePeriodIfDue see
 * whether the current period is long enough to be summed up. Closing a period derives the recent
 * frame rate and bitrate, may warn about the frame rate, writes the trace and starts the next
 * period. All of it works on the context's statistics block without a lock, and the steps depend
 * on their order: count, derive, log, then reset.
 */
#include "h264/encoder/api/statistics.h"

#include <cinttypes>
#include <cmath>
#include <numeric>

namespace h264 {
namespace {

// The average frame rate means little before this many milliseconds have passed.
constexpr int64_t kShortestAverageMs = 800;
// Frames a second between the measured and the set rate: one that suggests time stamps in another
// unit than milliseconds, and one that the bitrate modes cannot follow.
constexpr float kImplausibleRateGap = 31;
constexpr float kRateGapForBitrateModes = 6;

// The defaults stand for a layer without a video record in this picture: it counts as skipped,
// with no bytes.
struct LayerOutcome {
  FrameType type = videoFrameTypeSkipped;
  int32_t bytes = 0;
};

// Takes the type from the layer's first video record and adds up its NAL lengths, so NALs of 4 and
// 900 bytes give 904. Records of other kinds, such as parameter sets, add nothing.
LayerOutcome OutcomeOfLayer(const FrameBsInfo& frame, int layer) {
  for (const LayerBsInfo& record : std::span(frame.sLayerInfo).first(frame.iLayerNum)) {
    if (record.uiLayerType != kVideoLayer || record.uiSpatialId != layer) continue;
    return {record.eFrameType,
            std::reduce(record.pNalLengthInByte, record.pNalLengthInByte + record.iNalCount)};
  }
  return {};
}

void NoteSize(const SLayerInternalParam& layer, EncoderStatistics& statistics) {
  const auto width = static_cast<uint32_t>(layer.iActualWidth);
  const auto height = static_cast<uint32_t>(layer.iActualHeight);
  // A width of 0 means that no picture has been noted yet, so the first size does not count as a
  // change.
  if (statistics.uiWidth != 0 && (statistics.uiWidth != width || statistics.uiHeight != height)) {
    ++statistics.uiResolutionChangeTimes;
  }
  statistics.uiWidth = width;
  statistics.uiHeight = height;
}

void CountPicture(LayerOutcome outcome, int64_t elapsed_ms, EncoderStatistics& statistics) {
  ++statistics.uiInputFrameCount;
  statistics.iTotalEncodedBytes += outcome.bytes;
  if (outcome.type == videoFrameTypeSkipped) {
    ++statistics.uiSkippedFrameCount;
    return;
  }
  // The input count was raised above and this picture was not skipped, so `coded` is at least 1
  // and can divide.
  const uint32_t coded = statistics.uiInputFrameCount - statistics.uiSkippedFrameCount;
  // A running mean that needs no stored sum: with a mean of 10 ms after one coded picture, a
  // second one of 20 ms adds (20 - 10) / 2 and gives 15.
  statistics.fAverageFrameSpeedInMs +=
      (static_cast<float>(elapsed_ms) - statistics.fAverageFrameSpeedInMs) /
      static_cast<float>(coded);
  if (outcome.type == videoFrameTypeIDR) ++statistics.uIDRSentNum;
}

void CopyFromRateControl(const SLayerRateControl& rc, EncoderStatistics& statistics) {
  statistics.uiAverageFrameQP = rc.iMeanMbQp;
  statistics.iShareZeroMotion = rc.sShares.iZeroMotion;
  statistics.iShareAxisMotion = rc.sShares.iAxisMotion;
  statistics.iShareTwoAxisMotion = rc.sShares.iTwoAxisMotion;
  statistics.iShareIntra = rc.sShares.iIntra;
}

// The two checks are independent. With 30 set and 62 measured, the gap of 32 gives both warnings
// in quality or bitrate mode, and just the first in other modes.
void WarnOfFrameRate(const SZuziEncoderContext& ctx, float measured, int64_t timestamp) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const float difference = std::abs(measured - param.fMaxFrameRate);
  if (difference >= kImplausibleRateGap) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "Actual input fLatestFrameRate = %f is quite different from framerate in "
                   "setting %f, please check setting or timestamp unit (ms), cur_Ts = %" PRId64
                   " start_Ts = %" PRId64,
                   measured, param.fMaxFrameRate, timestamp, ctx.sStatistics.iLastLogTimestamp);
  }
  if (difference >= kRateGapForBitrateModes &&
      (param.iRCMode == RC_QUALITY_MODE || param.iRCMode == RC_BITRATE_MODE)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "Actual input framerate %f is different from framerate in setting %f, suggest "
                   "to use other rate control modes",
                   measured, param.fMaxFrameRate);
  }
}

// A period ends once the first layer has taken in more than two seconds' worth of pictures at the
// set rate, 61 of them at 30 a second, and the log interval has passed. There must be at least one
// layer.
void ClosePeriodIfDue(SZuziEncoderContext& ctx, int64_t timestamp) {
  SStatisticsBlock& block = ctx.sStatistics;
  const auto layers = std::span(block.sLayers).first(ctx.pSvcParam->iSpatialLayerNum);
  const auto pictures = [](const EncoderStatistics& statistics) {
    return static_cast<float>(statistics.uiInputFrameCount - statistics.iInputCountAtPeriodStart);
  };
  const int64_t period_ms = timestamp - block.iLastLogTimestamp;
  // The lower bound of 1 ms also covers an interval of zero or less and time stamps that stand
  // still or run backwards, so the divisions below get a positive period.
  if (pictures(layers.front()) <= 2 * ctx.pSvcParam->fMaxFrameRate ||
      period_ms < std::max(block.iStatisticsLogInterval, 1)) {
    return;
  }
  for (EncoderStatistics& statistics : layers) {
    statistics.fLatestFrameRate = pictures(statistics) * 1000 / static_cast<float>(period_ms);
    // Bytes times 8 bits times 1000 ms: 250000 bytes in 2000 ms make 1000000 bits a second.
    statistics.uiBitRate = static_cast<uint32_t>(statistics.iTotalEncodedBytes * 8000 / period_ms);
  }
  // Comes before the time stamp moves on, because the warning prints the old one as the start of
  // the period.
  WarnOfFrameRate(ctx, layers.front().fLatestFrameRate, timestamp);
  // Moved before logging, so that the trace lines carry the time of this picture.
  block.iLastLogTimestamp = timestamp;
  LogEncoderStatistics(ctx);
  // The byte total is part of the trace line, so it is cleared after logging. The input count runs
  // on, and the period remembers where it began.
  for (EncoderStatistics& statistics : layers) {
    statistics.iInputCountAtPeriodStart = statistics.uiInputFrameCount;
    statistics.iTotalEncodedBytes = 0;
  }
}

}  // namespace

void UpdateEncodeStatistics(SZuziEncoderContext& ctx, const FrameBsInfo& frame,
                            int64_t elapsed_ms) {
  SStatisticsBlock& block = ctx.sStatistics;
  const int64_t timestamp = ctx.iLastInputTimestamp = frame.uiTimeStamp;
  // Has to precede the loop, where CountPicture raises this count. Both clocks start at the first
  // picture.
  if (block.sLayers[0].uiInputFrameCount == 0) {
    block.iFirstTimestamp = block.iLastLogTimestamp = timestamp;
  }
  const int64_t running_ms = timestamp - block.iFirstTimestamp;
  for (int layer = 0; layer < ctx.pSvcParam->iSpatialLayerNum; ++layer) {
    EncoderStatistics& statistics = block.sLayers[layer];
    NoteSize(ctx.pSvcParam->sDependencyLayers[layer], statistics);
    CountPicture(OutcomeOfLayer(frame, layer), elapsed_ms, statistics);
    CopyFromRateControl(ctx.pZuziSvcRc[layer], statistics);
    statistics.uLTRSentNum += ctx.bMarkedAsLtr[layer];
    // The wait also keeps a zero or negative running time out of the division. The first picture
    // counts too: 31 pictures, the last at 1000 ms, give 31 a second.
    if (running_ms > kShortestAverageMs) {
      statistics.fAverageFrameRate =
          static_cast<float>(statistics.uiInputFrameCount) * 1000 / static_cast<float>(running_ms);
    }
  }
  ClosePeriodIfDue(ctx, timestamp);
}

// Reads the figures as they stand and changes none, so the rates are those of the last closed
// period.
void LogEncoderStatistics(const SZuziEncoderContext& ctx) {
  for (int layer = 0; layer < ctx.pSvcParam->iSpatialLayerNum; ++layer) {
    const EncoderStatistics& s = ctx.sStatistics.sLayers[layer];
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                   "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, fAverageFrameRate=%f, "
                   "LastFrameRate=%f, LatestBitRate=%d, LastFrameQP=%d, uiInputFrameCount=%d, "
                   "uiSkippedFrameCount=%d, uiResolutionChangeTimes=%d, uIDRReqNum=%d, "
                   "uIDRSentNum=%d, uLTRSentNum=NA, iTotalEncodedBytes=%" PRIu64
                   " at Ts = %" PRId64,
                   layer, s.uiWidth, s.uiHeight, s.fAverageFrameSpeedInMs, s.fAverageFrameRate,
                   s.fLatestFrameRate, s.uiBitRate, s.uiAverageFrameQP, s.uiInputFrameCount,
                   s.uiSkippedFrameCount, s.uiResolutionChangeTimes, s.uIDRReqNum, s.uIDRSentNum,
                   s.iTotalEncodedBytes, ctx.sStatistics.iLastLogTimestamp);
  }
}

}  // namespace h264
