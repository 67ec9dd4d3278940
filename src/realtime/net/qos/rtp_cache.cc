/*
 * Holds RTP packets in one queue for each SSRC, oldest first, with the time each arrived. Adding
 * trims the queue from the front, the ageing pass drops old packets and then emptied sources, and
 * taking a source removes its whole queue.
 */
#include "realtime/net/qos/rtp_cache.h"

#include <utility>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

void RtpCache::Add(RtpPacket packet, const QosConfig& config) {
  const RtpHeader& header = packet.header;
  std::deque<Entry>& entries = sources_[header.ssrc];
  while (std::ssize(entries) > config.rtp_packet_buffer_size) entries.pop_front();
  if (entries.empty()) {
    NETSDK_LOG(kInfo, "[first_frame] cache rtp, packet ssrc %u seq number %u payload type %d",
               header.ssrc, header.sequence_number, header.payload_type);
  }
  // `header` refers into `packet`, so it must not be read after this move.
  entries.push_back({ZorvnetNowMillis(), std::move(packet)});
}

void RtpCache::RemoveAgeingRtpPackets(const QosConfig& config) {
  // With a buffer time of 500 at time 10000, packets that arrived before 9500 go.
  const int64_t oldest_ms = ZorvnetNowMillis() - config.rtp_packet_buffer_time;
  for (auto next = sources_.begin(); next != sources_.end();) {
    // Steps on first, because erasing the source invalidates iterators to it.
    const auto source = next++;
    std::deque<Entry>& entries = source->second;
    while (!entries.empty() && entries.front().arrival_ms < oldest_ms) entries.pop_front();
    if (!entries.empty()) continue;
    NETSDK_LOG(kInfo, "remove ageing rtp buffer, ssrc=%u", source->first);
    sources_.erase(source);
  }
}

std::vector<uint32_t> RtpCache::Sources() const {
  std::vector<uint32_t> ssrcs;
  for (const auto& [ssrc, entries] : sources_) ssrcs.push_back(ssrc);
  return ssrcs;
}

std::vector<RtpPacket> RtpCache::Take(uint32_t ssrc) {
  std::vector<RtpPacket> packets;
  // An unknown source yields an empty node, hence an empty result.
  if (auto source = sources_.extract(ssrc)) {
    for (Entry& entry : source.mapped()) packets.push_back(std::move(entry.packet));
  }
  return packets;
}

}  // namespace zorvnet
