// Checks a parameter record before it is used. Most problems are corrected in place with a trace
// line. A record that is refused is left half corrected and must be thrown away.
#pragma once

#include "h264/encoder/params/coding_param.h"

namespace h264 {

EncResult ParamValidationExt(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param);

// Settles the layer's maximum bitrate, raising its level if that needs it.
EncResult CheckLayerBitrateAndLevel(const ZuziTraceHandle* trace, SvcSpatialLayerParam& layer,
                                    int index);

// Store the value, or the nearest thing that the layer can use.
void ValidateLayerProfile(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param, int layer,
                          int profile_idc);
void ValidateLayerLevel(SZuziSvcCodingParam& param, int layer, int level_idc);

}  // namespace h264
