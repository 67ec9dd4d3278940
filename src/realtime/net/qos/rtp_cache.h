#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "realtime/common/sdk/netsdk_configs.h"
#include "realtime/net/rtp_header.h"

namespace zorvnet {

// Keeps the RTP that overtakes the answer to a subscription until its source is known. Bounded for
// each source by the configuration's count and age. Not thread-safe.
class RtpCache {
 public:
  void Add(RtpPacket packet, const QosConfig& config);
  void RemoveAgeingRtpPackets(const QosConfig& config);
  // In order of arrival.
  std::vector<RtpPacket> Take(uint32_t ssrc);
  void Clear() { sources_.clear(); }
  size_t SourceCount() const { return sources_.size(); }
  // In ascending order.
  std::vector<uint32_t> Sources() const;

 private:
  struct Entry {
    int64_t arrival_ms;
    RtpPacket packet;
  };

  std::map<uint32_t, std::deque<Entry>> sources_;
};

}  // namespace zorvnet
