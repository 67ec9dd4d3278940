#include "realtime/rtp/rtp_send_statistics.h"

#include <algorithm>
#include <utility>

#include "realtime/common/rqse_log.h"
#include "realtime/common/sequence_number.h"

namespace rtqos {
namespace {

void Add(const RtpPacketToSend& packet, RtpPacketCounter& counter) {
  ++counter.packets;
  counter.header_bytes += packet.HeadersSize();
  counter.payload_bytes += packet.PayloadSize();
  counter.padding_bytes += packet.PaddingSize();
  const bool only_padding = packet.PayloadSize() == 0 && packet.PaddingSize() > 0;
  (only_padding ? counter.padding_packet_bytes : counter.media_packet_bytes) += packet.Size();
}

void LogFirstVideoPacket(const RtpPacketToSend& packet) {
  const std::optional<PictureIdInfo> id = packet.ReadPictureIdExtension();
  RQSE_LOG(LS_INFO) << "first video pkt to net ssrc:" << packet.Ssrc()
                    << ", sn_num:" << (id ? id->remaining_packets + 1 : -1)
                    << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                    << ", pid:" << (id ? id->picid : -1);
}

}  // namespace

void RtpSendStatistics::UpdateRtpStats(const RtpPacketToSend& packet, SendKind kind, bool is_fec) {
  const CriticalSectionScope lock(lock_);
  const int64_t now_ms = config_.clock->NowMs();
  StreamTrafficCounters& counters = kind.rtx ? rtx_rtp_stats_ : rtp_stats_;
  if (counters.first_packet_time_ms == -1) {
    counters.first_packet_time_ms = now_ms;
    if (!config_.audio) LogFirstVideoPacket(packet);
  }
  Add(packet, counters.transmitted);
  total_bitrate_sent_.Update(packet.Size(), now_ms);
  if (kind.padding) {
    Add(packet, counters.padding);
    padding_bitrate_sent_.Update(packet.Size(), now_ms);
    padding_count_rate_.Update(1, now_ms);
  }
  if (kind.retransmit) {
    Add(packet, counters.retransmitted);
    nack_bitrate_sent_.Update(packet.Size(), now_ms);
  }
  if (is_fec) Add(packet, counters.fec);
  if (rtp_stats_callback_) rtp_stats_callback_->DataCountersUpdated(counters, packet.Ssrc());
  // RTX has sequence numbers of its own, which say nothing about the frames.
  if (!kind.padding && !kind.rtx && !config_.audio) CountFrame(packet);
}

void RtpSendStatistics::CountFrame(const RtpPacketToSend& packet) {
  const bool has_counted = key_frames_ != 0 || delta_frames_ != 0;
  if (has_counted && !IsNewerSequenceNumber(packet.SequenceNumber(), last_counted_seq_)) return;
  last_counted_seq_ = packet.SequenceNumber();
  if (!packet.Marker()) return;
  key_frames_ += packet.frame_type == FrameType::kVideoKey;
  delta_frames_ += packet.frame_type == FrameType::kVideoDelta;
  if (config_.frame_count_observer) {
    config_.frame_count_observer->FrameCountUpdated(key_frames_, delta_frames_, packet.Ssrc());
  }
}

void RtpSendStatistics::UpdateDelayStatistics(const RtpPacketToSend& packet, int64_t now_ms) {
  if (!config_.send_side_delay_observer || packet.capture_time_ms <= 0) return;
  const CriticalSectionScope lock(lock_);
  send_delays_ms_[now_ms] = static_cast<int>(now_ms - packet.capture_time_ms);
  send_delays_ms_.erase(send_delays_ms_.begin(), send_delays_ms_.upper_bound(now_ms - kWindowMs));
  int64_t sum_ms = 0;
  int max_ms = 0;
  for (const auto& [time_ms, delay_ms] : send_delays_ms_) {
    sum_ms += delay_ms;
    max_ms = std::max(max_ms, delay_ms);
  }
  const int64_t count = std::ssize(send_delays_ms_);
  config_.send_side_delay_observer->OnSendDelay((sum_ms + count / 2) / count, max_ms,
                                                packet.Ssrc());
}

void RtpSendStatistics::UpdateRtpOverhead(const RtpPacketToSend& packet) {
  if (!config_.overhead_observer) return;
  const CriticalSectionScope lock(lock_);
  if (std::exchange(last_overhead_bytes_, packet.HeadersSize()) != packet.HeadersSize()) {
    config_.overhead_observer->OnHeadersSize(packet.HeadersSize());
  }
}

void RtpSendStatistics::ProcessBitrate(uint32_t ssrc) {
  if (!config_.bitrate_observer) return;
  const SendRates rates = Rates();
  config_.bitrate_observer->OnSendBitrates(rates.total_bps, rates.nack_bps, ssrc);
}

SendRates RtpSendStatistics::Rates() {
  const CriticalSectionScope lock(lock_);
  const int64_t now_ms = config_.clock->NowMs();
  return {.total_bps = total_bitrate_sent_.Rate(now_ms).value_or(0),
          .nack_bps = nack_bitrate_sent_.Rate(now_ms).value_or(0),
          .padding_bps = padding_bitrate_sent_.Rate(now_ms).value_or(0)};
}

uint32_t RtpSendStatistics::PaddingPacketsPerSecond() {
  const CriticalSectionScope lock(lock_);
  return padding_count_rate_.Rate(config_.clock->NowMs()).value_or(0);
}

void RtpSendStatistics::GetSendStreamCounters(StreamTrafficCounters& media,
                                              StreamTrafficCounters& rtx) const {
  const CriticalSectionScope lock(lock_);
  media = rtp_stats_;
  rtx = rtx_rtp_stats_;
}

uint32_t RtpSendStatistics::key_frames() const {
  const CriticalSectionScope lock(lock_);
  return key_frames_;
}

uint32_t RtpSendStatistics::delta_frames() const {
  const CriticalSectionScope lock(lock_);
  return delta_frames_;
}

void RtpSendStatistics::SetStreamCountersCallback(StreamDataCountersCallback* callback) {
  const CriticalSectionScope lock(lock_);
  rtp_stats_callback_ = callback;
}

StreamDataCountersCallback* RtpSendStatistics::StreamCountersCallback() const {
  const CriticalSectionScope lock(lock_);
  return rtp_stats_callback_;
}

}  // namespace rtqos
