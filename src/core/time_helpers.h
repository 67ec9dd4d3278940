// The pipeline's wall clock. Sound and pictures are stamped with it, so that they share one base.

#pragma once

#include <cstdint>

#include "os/clock.h"

namespace avcore {

inline int64_t GetNowMs() { return os::WallMillis(); }
inline int64_t GetNowUs() { return os::WallMicros(); }

}  // namespace avcore
