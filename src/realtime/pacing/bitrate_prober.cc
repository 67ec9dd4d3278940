/*
 * Keeps a queue of probe clusters and works only on the front one. A large enough packet starts
 * probing, the pacer then asks how long to wait and reports what it sent, and a cluster leaves
 * once it has both enough bytes and enough packets. Falling too far behind schedule puts the
 * waiting clusters back to the start.
 */
#include "realtime/pacing/bitrate_prober.h"

#include <algorithm>
#include <utility>

#include "base/checks.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int32_t kMinProbes = 5;
constexpr int64_t kMinProbeDurationMs = 15;
constexpr int64_t kClusterLifeMs = 5000;
constexpr int64_t kMaxProbeDelayMs = 3;
constexpr int32_t kMaxRetries = 3;
constexpr int32_t kLargeEnoughPacketBytes = 200;

}  // namespace

void BitrateProber::AddProbeCluster(int32_t bitrate_bps, int64_t now_ms) {
  while (!clusters_.empty() && now_ms - clusters_.front().created_ms > kClusterLifeMs) {
    clusters_.pop_front();
  }
  // At 1,000,000 bps, 15 ms need 1,000,000 * 15 / 8000 = 1875 bytes.
  const PaceInfo info{.send_bitrate_bps = bitrate_bps,
                      .cluster_id = next_cluster_id_++,
                      .min_probes = kMinProbes,
                      .min_bytes = static_cast<int32_t>(bitrate_bps * kMinProbeDurationMs / 8000)};
  clusters_.push_back({.pace_info = info, .created_ms = now_ms});
  RQSE_LOG(LS_INFO) << "Probe cluster (bitrate:min bytes:min packets): (" << bitrate_bps << ":"
                    << info.min_bytes << ":" << info.min_probes << ")";
  if (!IsProbing()) state_ = State::kIdle;
}

void BitrateProber::OnPacketQueued(size_t bytes) {
  if (state_ != State::kIdle || clusters_.empty()) return;
  // At 1,000,000 bps the limit is min(250, 200) = 200 bytes, at 400,000 bps it is 100. The size is
  // read from the front cluster, so the check for an empty queue must come first.
  if (std::cmp_less(bytes, std::min(MinProbeBytes(), kLargeEnoughPacketBytes))) return;
  next_probe_time_ms_ = -1;
  state_ = State::kProbing;
}

int32_t BitrateProber::MsUntilNextProbe(int64_t now_ms) {
  if (!IsProbing()) return -1;
  if (next_probe_time_ms_ < 0) return 0;
  const int64_t wait_ms = next_probe_time_ms_ - now_ms;
  // Up to 3 ms late still counts as due now.
  if (wait_ms >= -kMaxProbeDelayMs) return static_cast<int32_t>(std::max<int64_t>(wait_ms, 0));
  RetryClusters(now_ms);
  return -1;
}

void BitrateProber::OnProbeBytesSent(int64_t now_ms, int32_t bytes) {
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  if (cluster.sent_probe_count++ == 0) cluster.time_started_ms = now_ms;
  cluster.sent_probe_bytes += bytes;
  next_probe_time_ms_ = NextProbeTime(cluster);

  if (cluster.sent_probe_bytes >= cluster.pace_info.min_bytes &&
      cluster.sent_probe_count >= cluster.pace_info.min_probes) {
    clusters_.pop_front();
  }
  if (clusters_.empty()) state_ = State::kDrained;
}

int64_t BitrateProber::NextProbeTime(const ProbeCluster& cluster) {
  NEXO_CHECK(cluster.pace_info.send_bitrate_bps > 0);
  NEXO_CHECK_GE(cluster.time_started_ms, 0);
  const int64_t bitrate_bps = cluster.pace_info.send_bitrate_bps;
  // Counted from the cluster's start, so one late send does not shift the later ones. 1875 bytes
  // at 1,000,000 bps put the next probe 15 ms after the start; the added half rounds to the
  // nearest millisecond.
  return cluster.time_started_ms +
         (int64_t{cluster.sent_probe_bytes} * 8000 + bitrate_bps / 2) / bitrate_bps;
}

void BitrateProber::RetryClusters(int64_t now_ms) {
  // The queue is emptied first because AddProbeCluster appends to it. Every waiting cluster uses
  // up a retry, not just the late one, and gets a new id and fresh counts.
  for (const ProbeCluster& late : std::exchange(clusters_, {})) {
    if (late.retry_count >= kMaxRetries) continue;
    AddProbeCluster(late.pace_info.send_bitrate_bps, now_ms);
    clusters_.back().retry_count = late.retry_count + 1;
  }
  state_ = State::kIdle;
}

}  // namespace rtqos
