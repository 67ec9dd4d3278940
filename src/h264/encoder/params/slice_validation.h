// Checks a layer's slice argument and works out the macroblocks of each slice.
#pragma once

#include "h264/encoder/params/coding_param.h"

namespace h264 {

// Validation takes this off `uiSliceSizeConstraint`, as room for the NAL unit's header.
inline constexpr int kNalHeaderAllowance = 20;

EncResult ValidateSliceArgument(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param,
                                int layer);

}  // namespace h264
