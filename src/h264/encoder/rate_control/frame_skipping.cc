#include "h264/encoder/rate_control/frame_skipping.h"

#include <algorithm>
#include <cinttypes>

#include "h264/encoder/rate_control/picture_qp.h"

namespace h264 {
namespace {

constexpr int kSkipBufferPercent = 50;  // Of a second's bits.
constexpr int64_t kWindowMs = 5000;
constexpr int64_t kHalfWindowMs = kWindowMs / 2;
constexpr int64_t kLongestFrameGapMs = 1000;

bool LayerAsksForSkip(SZuziEncoderContext& ctx, int64_t timestamp, int layer) {
  const SRateControlOps& ops = ctx.pfRateControl;
  const SLayerRateControl& rc = ctx.pZuziSvcRc[layer];
  if (ops.pfJudgeFrameDelay) ops.pfJudgeFrameDelay(ctx, timestamp, layer);
  if (!rc.bSkipFlag && ops.pfJudgeMaxBitrateSkip &&
      ctx.pSvcParam->sSpatialLayers[layer].iMaxSpatialBitrate != 0) {
    ops.pfJudgeMaxBitrateSkip(ctx, layer);
  }
  return rc.bSkipFlag;
}

void NoteSkip(SLayerRateControl& rc, int64_t timestamp) {
  rc.iLastTimestamp = timestamp;
  rc.bSkipFlag = false;
  ++rc.iContinualSkipFrames;
}

// By how much the rest of the window will overspend even at its smallest budgets, in percent.
double WindowOvershootPercent(const SLayerRateControl& rc) {
  constexpr double kTolerancePercent = 5;
  int64_t least_to_come = 0;
  for (int position = rc.iWindowPos + 1; position < kRcWindowPictures; ++position) {
    least_to_come += rc.pTemporalOverRc[rc.uiTidAtWindowPos[position]].iFrameBitsFloorTl;
  }
  const double window_bits = double{kRcWindowPictures} * std::max(rc.iMeanFrameBits, 1);
  return static_cast<double>(least_to_come - rc.iWindowBitsLeft) * 100 / window_bits -
         kTolerancePercent;
}

}  // namespace

bool RcDecideFrameSkip(SZuziEncoderContext& ctx, int64_t timestamp, int layer) {
  if (ctx.pSvcParam->bSimulcastAVC) {
    const bool skip = LayerAsksForSkip(ctx, timestamp, layer);
    if (skip) NoteSkip(ctx.pZuziSvcRc[layer], timestamp);
    return skip;
  }
  const bool skip = std::ranges::any_of(ctx.sLayerOrder, [&](const SLayerToCode& entry) {
    return LayerAsksForSkip(ctx, timestamp, entry.iDependencyId);
  });
  if (skip) {
    for (const SLayerToCode& entry : ctx.sLayerOrder) {
      NoteSkip(ctx.pZuziSvcRc[entry.iDependencyId], timestamp);
    }
  }
  return skip;
}

void RcSetBufferSize(SLayerRateControl& rc, int32_t bitrate) {
  rc.iBufferSizeSkip =
      static_cast<int32_t>(DivideRounded(int64_t{bitrate} * kSkipBufferPercent, 100));
}

void RcCheckBufferAfterFrame(SZuziEncoderContext& ctx) {
  SLayerRateControl& rc = ctx.LayerRc();
  rc.iBufferFullnessSkip =
      std::max<int64_t>(rc.iBufferFullnessSkip + rc.iFrameDqBits - rc.iMeanFrameBits, 0);
  rc.iWindowExcessA += rc.iFrameDqBits - rc.iMeanFrameBitsAtMax;
  rc.iWindowExcessB += rc.iFrameDqBits - rc.iMeanFrameBitsAtMax;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "[Rc] bits in buffer = %" PRId64 ", bits in Max bitrate buffer = %" PRId64,
                 rc.iBufferFullnessSkip, rc.iWindowExcessA);

  const double overshoot = WindowOvershootPercent(rc);
  if ((rc.iBufferFullnessSkip > rc.iBufferSizeSkip && rc.iMeanMbQp > rc.iSkipQpThreshold) ||
      overshoot > rc.iRcVaryPercentage) {
    rc.bSkipFlag = true;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "[Rc] VBV_Skip,dIncPercent = %f,iRcVaryPercentage = %d,pZuziSvcRc->bSkipFlag = %d",
                 overshoot, rc.iRcVaryPercentage, rc.bSkipFlag);
}

void ZuziRcFrameDelayJudgeTimeStamp(SZuziEncoderContext& ctx, int64_t timestamp, int layer) {
  const SvcSpatialLayerParam& config = ctx.pSvcParam->sSpatialLayers[layer];
  SLayerRateControl& rc = ctx.pZuziSvcRc[layer];
  int64_t elapsed = rc.iLastTimestamp == 0 ? 0 : timestamp - rc.iLastTimestamp;
  if (elapsed < 0 || elapsed > kLongestFrameGapMs) {
    elapsed = static_cast<int64_t>(1000 / config.fFrameRate);
    rc.iLastTimestamp = timestamp - elapsed;
  }

  const int32_t bitrate = config.iSpatialBitrate;
  RcSetBufferSize(rc, bitrate);
  const auto sent =
      static_cast<int32_t>(std::max<int64_t>(DivideRounded(elapsed * bitrate, 1000), 0));
  rc.iBufferFullnessSkip = std::max<int64_t>(rc.iBufferFullnessSkip - sent, -(bitrate / 4));
  if (ctx.pSvcParam->bEnableFrameSkip) {
    rc.bSkipFlag = rc.iBufferFullnessSkip >= rc.iBufferSizeSkip;
    if (rc.bSkipFlag) {
      ++rc.iSkipFrameNum;
      rc.iLastTimestamp = timestamp;
    }
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "ZuziRcFrameDelayJudgeTimeStamp iDidIdx = %d,iSkipFrameNum = %d,buffer = %" PRId64
                 ",threadhold = %d,bitrate = %d,iSentBits = %d,lasttimestamp = %" PRId64
                 ",timestamp=%" PRId64,
                 layer, rc.iSkipFrameNum, rc.iBufferFullnessSkip, rc.iBufferSizeSkip, bitrate, sent,
                 rc.iLastTimestamp, timestamp);
}

void RcJudgeMaxBitrateSkip(SZuziEncoderContext& ctx, int layer) {
  if (!ctx.pSvcParam->bEnableFrameSkip) return;
  SLayerRateControl& rc = ctx.pZuziSvcRc[layer];
  const SBitrateWindowClock& clock = ctx.sWindowClock;
  const int64_t max_bitrate = ctx.pSvcParam->sSpatialLayers[layer].iMaxSpatialBitrate;

  // Whether one more picture, `margin` bits above the usual, is more than the window has left.
  const auto would_overflow = [&](int64_t elapsed, int64_t excess, int64_t margin) {
    const int64_t allowance = DivideRounded((kWindowMs - elapsed) * max_bitrate, 1000);
    return elapsed > kHalfWindowMs && excess + rc.iSmoothedFrameBits + margin > allowance;
  };
  // A run of skips stops at half the pictures it would take to work `excess` off.
  const auto may_skip_more = [&](int64_t excess, int64_t bits_per_picture) {
    const int64_t pictures = std::max<int64_t>(DivideRounded(excess, bits_per_picture), 0);
    return rc.iContinualSkipFrames <= (pictures + 1) / 2;
  };

  rc.bSkipFlag = (rc.iBufferFullnessSkip > rc.iBufferSizeSkip &&
                  may_skip_more(rc.iBufferFullnessSkip, rc.iMeanFrameBits)) ||
                 (would_overflow(clock.iElapsedA, rc.iWindowExcessA, 0) &&
                  may_skip_more(rc.iWindowExcessA, rc.iMeanFrameBitsAtMax)) ||
                 (rc.bWindowBOverflowed &&
                  would_overflow(clock.iElapsedA, rc.iWindowExcessA, rc.iMeanFrameBitsAtMax)) ||
                 (rc.bWindowAOverflowed &&
                  would_overflow(clock.iElapsedB, rc.iWindowExcessB, rc.iMeanFrameBitsAtMax));
}

void RcAccountSkippedFrame(SZuziEncoderContext& ctx, int layer) {
  SLayerRateControl& rc = ctx.pZuziSvcRc[layer];
  rc.iBufferFullnessSkip -= rc.iMeanFrameBits;
  rc.iWindowExcessA -= rc.iMeanFrameBitsAtMax;
  rc.iWindowExcessB -= rc.iMeanFrameBitsAtMax;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "[Rc] iDid = %d,bits in buffer = %" PRId64
                 ", bits in Max bitrate buffer = %" PRId64,
                 layer, rc.iBufferFullnessSkip, rc.iWindowExcessA);
  rc.iBufferFullnessSkip = std::max<int64_t>(rc.iBufferFullnessSkip, 0);
  rc.iWindowBitsLeft += rc.iMeanFrameBits;
  ++rc.iSkipFrameNum;
  if (rc.iContinualSkipFrames % 3 == 0) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "[Rc] iDid = %d,iContinualSkipFrames(%d) is large",
                   layer, rc.iContinualSkipFrames);
  }
}

void RcAdvanceMaxBitrateWindows(SZuziEncoderContext& ctx, int64_t timestamp) {
  SBitrateWindowClock& clock = ctx.sWindowClock;
  const bool first = !clock.bRcWindowStarted;
  if (first) clock = {.bRcWindowStarted = true, .iStart = timestamp};

  const int64_t elapsed = std::min<int64_t>(timestamp - clock.iStart, INT32_MAX);
  const bool restart_b = elapsed >= kHalfWindowMs && !clock.bSecondHalf;
  const bool restart_a = elapsed >= kWindowMs || elapsed == 0;
  for (const SLayerToCode& entry : ctx.sLayerOrder) {
    SLayerRateControl& rc = ctx.pZuziSvcRc[entry.iDependencyId];
    if (first) {
      rc.bWindowBOverflowed = false;
      rc.iBufferFullnessSkip = rc.iWindowExcessA = rc.iWindowExcessB = 0;
    }
    if (restart_b) {
      rc.bWindowBOverflowed = rc.iWindowExcessB > 0 && rc.iWindowExcessB != rc.iWindowExcessA;
      rc.iWindowExcessB = 0;
    }
    if (restart_a) {
      rc.bWindowAOverflowed = rc.iWindowExcessA > 0;
      rc.iWindowExcessA = 0;
    }
  }

  clock.iElapsedB = elapsed >= kHalfWindowMs ? elapsed - kHalfWindowMs : elapsed + kHalfWindowMs;
  clock.iElapsedA = restart_a ? 0 : elapsed;
  clock.bSecondHalf = !restart_a && (clock.bSecondHalf || restart_b);
  if (restart_a) clock.iStart = timestamp;
}

}  // namespace h264
