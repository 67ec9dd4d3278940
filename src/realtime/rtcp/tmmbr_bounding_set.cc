#include "realtime/rtcp/tmmbr_bounding_set.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace rtqos {
namespace {

using rtcp::TmmbItem;

// Each request is a falling line of net bitrate over packet rate. This is where it reaches zero.
float MaxPacketRate(const TmmbItem& item) {
  return item.overhead == 0 ? std::numeric_limits<float>::max()
                            : static_cast<float>(item.bitrate_bps) / item.overhead;
}

// The packet rate from which the line with more overhead is the lower; negative if it always is.
float Intersection(const TmmbItem& flat, const TmmbItem& steep) {
  const float rise = steep.bitrate_bps >= flat.bitrate_bps
                         ? static_cast<float>(steep.bitrate_bps - flat.bitrate_bps)
                         : -static_cast<float>(flat.bitrate_bps - steep.bitrate_bps);
  return rise / static_cast<float>(steep.overhead - flat.overhead);
}

}  // namespace

std::vector<TmmbItem> FindTmmbrBoundingSet(std::vector<TmmbItem> candidates) {
  std::erase_if(candidates, [](const TmmbItem& item) { return item.bitrate_bps == 0; });
  if (candidates.size() <= 1) return candidates;

  std::ranges::sort(candidates, {}, [](const TmmbItem& item) {
    return std::pair(item.overhead, item.bitrate_bps);
  });
  candidates.erase(std::ranges::unique(candidates, {}, &TmmbItem::overhead).begin(),
                   candidates.end());
  // Of equal bitrates, the one with more overhead starts the set.
  const auto lowest =
      std::ranges::min_element(candidates.rbegin(), candidates.rend(), {}, &TmmbItem::bitrate_bps);

  std::vector<TmmbItem> set = {*lowest};
  std::vector<float> intersections = {0};
  for (const TmmbItem& candidate : std::span(lowest.base(), candidates.end())) {
    while (intersections.back() >= Intersection(set.back(), candidate)) {
      set.pop_back();
      intersections.pop_back();
    }
    const float packet_rate = Intersection(set.back(), candidate);
    if (packet_rate < MaxPacketRate(set.back())) {
      set.push_back(candidate);
      intersections.push_back(packet_rate);
    }
  }
  return set;
}

uint64_t TmmbrSetMinBitrate(std::span<const TmmbItem> set) {
  if (set.empty()) return std::numeric_limits<uint64_t>::max();
  return std::ranges::min(set, {}, &TmmbItem::bitrate_bps).bitrate_bps;
}

bool TmmbrSetHasSsrc(std::span<const TmmbItem> set, uint32_t ssrc) {
  return std::ranges::find(set, ssrc, &TmmbItem::ssrc) != set.end();
}

}  // namespace rtqos
