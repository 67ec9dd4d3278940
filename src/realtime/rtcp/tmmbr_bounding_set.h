// The bounding set of RFC 5104, section 3.5.4.2: those bitrate requests that are the tightest at
// some packet rate.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "realtime/rtcp/packets/feedback.h"

namespace rtqos {

// By ascending overhead. Requests for a bitrate of 0 are ignored.
std::vector<rtcp::TmmbItem> FindTmmbrBoundingSet(std::vector<rtcp::TmmbItem> candidates);

// The largest 64-bit number for an empty set.
uint64_t TmmbrSetMinBitrate(std::span<const rtcp::TmmbItem> set);
bool TmmbrSetHasSsrc(std::span<const rtcp::TmmbItem> set, uint32_t ssrc);

}  // namespace rtqos
