// How many reference pictures the temporal layers and the long-term references call for.
#pragma once

#include "h264/encoder/params/coding_param.h"

namespace h264 {

// The most that `iNumRefFrame` may be for the usage type.
int ReferenceCountLimit(const SZuziSvcCodingParam& param);

int LongTermReferenceCount(const SZuziSvcCodingParam& param);

// The references that a stream with P pictures keeps at once.
int AutomaticReferenceCount(const SZuziSvcCodingParam& param);

// Sets `iLTRRefNum` and `iNumRefFrame` to what is needed and raises `iMaxNumRefFrame` to match.
// Refuses a count chosen by the caller that is too low.
EncResult ReconcileRefCounts(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param);

// Sets `iNumRefFrame` of a running encoder to the nearest count that is enough and has memory.
void FitReferenceCount(SZuziSvcCodingParam& param, int wanted);

}  // namespace h264
