#include "h264/encoder/params/reference_counts.h"

#include <algorithm>
#include <bit>

namespace h264 {
namespace {

constexpr int kMaxCameraReferences = 6;
constexpr int kMaxScreenReferences = 8;

int NeededReferenceCount(const SZuziSvcCodingParam& param) {
  return param.uiIntraPeriod == 1 ? 1 : AutomaticReferenceCount(param);
}

}  // namespace

int ReferenceCountLimit(const SZuziSvcCodingParam& param) {
  return param.IsScreenContent() ? kMaxScreenReferences : kMaxCameraReferences;
}

int LongTermReferenceCount(const SZuziSvcCodingParam& param) {
  if (!param.bEnableLongTermReference) return 0;
  return param.IsScreenContent() && param.bIsLosslessLink ? 4 : 2;
}

int AutomaticReferenceCount(const SZuziSvcCodingParam& param) {
  // A lossless link keeps one picture for each temporal layer below the top. Otherwise the
  // decoder's sliding window must hold every reference of a GOP.
  const int in_gop = param.UsesLosslessLtr() ? std::countr_zero(param.uiGopSize)
                                             : static_cast<int>(param.uiGopSize / 2);
  return LongTermReferenceCount(param) + std::max(in_gop, 1);
}

EncResult ReconcileRefCounts(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param) {
  const int long_term = LongTermReferenceCount(param);
  if (param.bEnableLongTermReference && param.iLTRRefNum != long_term) {
    ZuziCodecTrace(trace, kTraceWarning,
                   "iLTRRefNum(%d) does not equal to currently supported %d, will be reset",
                   param.iLTRRefNum, long_term);
  }
  param.iLTRRefNum = long_term;

  const int needed = NeededReferenceCount(param);
  if (param.iNumRefFrame != kAutoReferenceCount && param.iNumRefFrame < needed) {
    ZuziCodecTrace(trace, kTraceWarning,
                   "iNumRefFrame(%d) setting does not support the temporal and LTR setting, will "
                   "be reset to %d",
                   param.iNumRefFrame, needed);
    return EncResultBadParameter;
  }
  // An intra-only stream keeps room for P pictures, since its period can change at any time.
  param.iMaxNumRefFrame =
      std::max({param.iMaxNumRefFrame, param.iNumRefFrame, AutomaticReferenceCount(param)});
  param.iNumRefFrame = needed;
  return EncResultOk;
}

void FitReferenceCount(SZuziSvcCodingParam& param, int wanted) {
  param.iNumRefFrame =
      std::min(std::max(wanted, NeededReferenceCount(param)), param.iMaxNumRefFrame);
}

}  // namespace h264
