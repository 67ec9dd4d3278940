#pragma once

#include "h264/encoder/params/encode_params.h"

namespace h264 {

inline constexpr int kFastestPreset = 0;
inline constexpr int kSlowestPreset = 2;

// Sets the coding tools as a group, for the usage type already in `param`. Presets 0 to 2 spend
// more and more time; any other value switches every optional tool off.
void ApplyEncodingPreset(SvcEncodeParamExt& param, int preset);

}  // namespace h264
