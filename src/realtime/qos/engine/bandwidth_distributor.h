/*
 * Keeps what must last from one round of bandwidth sharing to the next: the estimate, the results,
 * the audio redundancy and the times that space out the checks.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "realtime/qos/call/call.h"
#include "realtime/qos/engine/bandwidth_allocator.h"
#include "realtime/qos/engine/host_adapter.h"
#include "realtime/qos/engine/server_reports.h"

namespace rtqos {

// Takes each network estimate through the allocator to the streams' dynamic controls. Under the
// engine's lock.
class BandwidthDistributor {
 public:
  BandwidthDistributor(EngineSharedState& state, Call& call, const ServerReports& reports,
                       HostAdapter& host);

  void OnNetworkEstimate(const PathEstimate& estimate);
  // For when the streams or their subscribers have changed.
  void Redistribute();
  // Only records the number; it has its effect at the next distribution.
  void SetParticipantNumber(uint16_t participant_number);

  const PathEstimate& estimate() const { return estimate_; }
  bw_alloc_out_t allocation(StreamType type) const { return allocator_.Get(type); }
  // Of the last distribution, one for each stream that took part.
  const std::vector<bw_alloc_out_t>& allocation_snapshot() const { return snapshot_; }

 private:
  // The summed demands of the pushed video streams, comparable so that an unchanged pair is not
  // reported again.
  struct Limits {
    bool operator==(const Limits&) const = default;

    uint32_t min_bps = 0;
    uint32_t profile_bps = 0;
  };

  void CheckForHeavyLoss(const PathEstimate& estimate);
  std::vector<bw_alloc_in_t> CollectDemands();
  bw_alloc_in_t DemandOf(AudioSendStream& stream) const;
  bw_alloc_in_t DemandOf(VideoSendStream& stream) const;
  uint32_t DownlinkLimit(const SendStreamConfig& config) const;
  void PushLargestCameraIfNoneIs(std::span<bw_alloc_in_t> demands) const;
  void ReportLimits(std::span<const bw_alloc_in_t> demands);
  void UpdateAudioStrategy();
  void UpdateVideoControl(VideoSendStream& stream);

  // Held by reference, so all four must outlive this object.
  EngineSharedState& state_;
  Call& call_;
  const ServerReports& reports_;
  HostAdapter& host_;

  QosBandwidthAllocator allocator_;
  std::vector<bw_alloc_out_t> snapshot_;
  PathEstimate estimate_;
  // Starts at zero, so a first round without pushed video reports nothing.
  Limits reported_limits_;
  // Assumed for the audio demand until the strategy first answers; afterwards both hold its latest
  // answer.
  int32_t audio_red_count_ = 1;
  uint32_t audio_red_bps_ = 60'000;
  int64_t last_loss_check_ms_ = 0;
  int64_t last_net_change_ms_ = 0;
  uint16_t participant_number_ = 0;
  // Has a meaning only while participant_number_ is not 0.
  int64_t participants_since_ms_ = 0;
};

}  // namespace rtqos
