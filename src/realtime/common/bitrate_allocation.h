#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/checks.h"

namespace rtqos {

inline constexpr size_t kMaxSpatialLayers = 5;
inline constexpr size_t kMaxTemporalStreams = 4;

// A bitrate in bit/s for each spatial and temporal layer.
class BitrateAllocation {
 public:
  // Changes nothing, and returns false, if the sum would no longer fit in 32 bits.
  bool SetBitrate(size_t spatial_index, size_t temporal_index, uint32_t bitrate_bps) {
    const uint64_t sum = uint64_t{sum_} - GetBitrate(spatial_index, temporal_index) + bitrate_bps;
    if (sum > std::numeric_limits<uint32_t>::max()) return false;
    bitrates_[spatial_index][temporal_index] = bitrate_bps;
    sum_ = static_cast<uint32_t>(sum);
    return true;
  }

  uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const {
    NEXO_CHECK(spatial_index < kMaxSpatialLayers);
    NEXO_CHECK(temporal_index < kMaxTemporalStreams);
    return bitrates_[spatial_index][temporal_index];
  }

  uint32_t sum_bps() const { return sum_; }

 private:
  uint32_t sum_ = 0;
  std::array<std::array<uint32_t, kMaxTemporalStreams>, kMaxSpatialLayers> bitrates_{};
};

}  // namespace rtqos
