// The results that the CPU kernels' entry points return, under the short names their bodies use.
#pragma once

#include "inference/aai/toolkit/status.h"

namespace aai_cpu {

inline constexpr int kOk = AAI_RET_OK;
inline constexpr int kBad = AAI_RET_ERR_PARA;
inline constexpr int kNoMemory = AAI_RET_ERR_MEMORY;
inline constexpr int kNotSupported = AAI_RET_ERR_NOT_SUPPORT;

}  // namespace aai_cpu
