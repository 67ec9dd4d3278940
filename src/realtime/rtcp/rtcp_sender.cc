/*
 * Keeps the RTCP state of one module and turns it into compounds on request. The setters store
 * values under lock_, and some mark in report_flags_ what should go out; nothing here runs on a
 * timer, so the caller polls TimeToSendRTCPReport and then sends. SendCompoundRTCP adds the
 * caller's flags, PrepareReport settles the report type, the next due time and the report blocks,
 * and BuildPackets turns flags into packets and drops the one-off ones. The lock is then released,
 * and a DatagramSender passes the bytes to the transport. Packets sent through SendAlone touch
 * neither flags nor schedule.
 */
#include "realtime/rtcp/rtcp_sender.h"

#include <algorithm>
#include <array>
#include <utility>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr size_t kMaxDatagramSize = 1500;
constexpr int64_t kAudioIntervalMs = 5000;
constexpr int64_t kVideoIntervalMs = 1000;
// Divided by the bitrate in kbit/s, this is the interval of a fast video stream.
constexpr int64_t kVideoIntervalScale = 360'000;
constexpr int64_t kKeyFrameLeadMs = 100;
constexpr int64_t kNewSsrcDelayMs = 100;

constexpr int kMaxNackCopies = 5;
constexpr int kFirstCopyLossPercent = 16;
constexpr int kLossPercentPerCopy = 10;
constexpr int kFirstCopyBandwidthBps = 200'000;
constexpr int kBandwidthBpsPerCopy = 60'000;

// How many steps of `step` a value has climbed from `first`, where `first` itself is the first
// step; below it the count is zero or negative.
constexpr int StepsReached(int value, int first, int step) { return (value - first + step) / step; }

// Sends each datagram once, and then `copies` more times.
class DatagramSender final : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  DatagramSender(Transport& transport, int copies) : transport_(transport), copies_(copies) {}

  bool Send(const rtcp::RtcpPacket& packet, size_t max_size) {
    std::array<uint8_t, kMaxDatagramSize> buffer;
    // The smaller of the caller's limit and the buffer counts, so a limit above 1500 has no
    // further effect. Finished datagrams come back through DeliverPacket.
    return packet.BuildInto(std::span(buffer).first(std::min(max_size, buffer.size())), *this);
  }
  bool sent_any() const { return sent_any_; }

 private:
  void DeliverPacket(std::span<const uint8_t> datagram) override {
    // Zero copies still means one transmission. The |= does not short-circuit, so repeats go out
    // even after the first was accepted, and one accepted transmission is enough for sent_any_.
    for (int i = 0; i <= copies_; ++i) sent_any_ |= transport_.SendRtcp(datagram);
  }

  Transport& transport_;
  const int copies_;
  bool sent_any_ = false;
};

}  // namespace

RTCPSender::RTCPSender(const Config& config) : config_(config), random_(config.clock->NowUs()) {}

RtcpMode RTCPSender::Status() const {
  const CriticalSectionScope lock(lock_);
  return method_;
}

void RTCPSender::SetRTCPStatus(RtcpMode mode) {
  const CriticalSectionScope lock(lock_);
  // Only the step from off to on schedules a report, half an interval ahead: 2500 ms for audio,
  // 500 ms for video, as an empty state has no bitrate.
  if (std::exchange(method_, mode) == RtcpMode::kOff && mode != RtcpMode::kOff) {
    next_time_to_send_rtcp_ = config_.clock->NowMs() + ReportIntervalMs({}) / 2;
  }
}

bool RTCPSender::Sending() const {
  const CriticalSectionScope lock(lock_);
  return sending_;
}

int RTCPSender::SetSendingStatus(const FeedbackState& state, bool sending) {
  {
    // The inner block releases the lock before SendRTCP takes it again. Since sending_ is already
    // false by then, a report that PrepareReport adds to the BYE is a receiver report.
    const CriticalSectionScope lock(lock_);
    const bool stops = std::exchange(sending_, sending) && !sending;
    if (!stops || method_ == RtcpMode::kOff) return 0;
  }
  return SendRTCP(state, Flag::kBye);
}

uint32_t RTCPSender::SSRC() const {
  const CriticalSectionScope lock(lock_);
  return ssrc_;
}

void RTCPSender::SetSSRC(uint32_t ssrc) {
  const CriticalSectionScope lock(lock_);
  // The first assignment leaves the schedule alone; a later one sets the next report to 100 ms
  // from now, be that sooner or later than planned.
  if (ssrc_ != 0) next_time_to_send_rtcp_ = config_.clock->NowMs() + kNewSsrcDelayMs;
  ssrc_ = ssrc;
}

void RTCPSender::SetRemoteSSRC(uint32_t ssrc) {
  const CriticalSectionScope lock(lock_);
  remote_ssrc_ = ssrc;
}

void RTCPSender::SetCsrcs(std::span<const uint32_t> csrcs) {
  const CriticalSectionScope lock(lock_);
  csrcs_.assign(csrcs.begin(), csrcs.end());
}

int RTCPSender::SetCNAME(std::string_view cname) {
  if (cname.size() > rtcp::Sdes::kMaxCnameLength) return -1;
  const CriticalSectionScope lock(lock_);
  cname_ = cname;
  return 0;
}

int RTCPSender::AddMixedCNAME(uint32_t ssrc, std::string_view cname) {
  const CriticalSectionScope lock(lock_);
  // The 1 stands for the module's own name, which shares the limit with the mixed ones. With 31 as
  // the limit, a 30th mixed name is accepted and a 31st is refused.
  if (cname.size() > rtcp::Sdes::kMaxCnameLength || 1 + csrc_cnames_.size() == rtcp::kMaxCount) {
    return -1;
  }
  csrc_cnames_[ssrc] = cname;
  return 0;
}

int RTCPSender::RemoveMixedCNAME(uint32_t ssrc) {
  const CriticalSectionScope lock(lock_);
  return csrc_cnames_.erase(ssrc) ? 0 : -1;
}

void RTCPSender::SetMaxRtpPacketSize(size_t size) {
  const CriticalSectionScope lock(lock_);
  max_packet_size_ = size;
}

void RTCPSender::SetTimestampOffset(uint32_t offset) {
  const CriticalSectionScope lock(lock_);
  timestamp_offset_ = offset;
}

void RTCPSender::SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_ntp_ms,
                                int8_t payload_type) {
  const CriticalSectionScope lock(lock_);
  last_rtp_timestamp_ = rtp_timestamp;
  // Filled on both paths, since its presence tells SendCompoundRTCP that there has been a first
  // frame.
  last_frame_capture_time_ms_ = capture_ntp_ms > 0 ? capture_ntp_ms : config_.clock->NowNtpMs();
  last_payload_type_ = payload_type;
}

void RTCPSender::SetRtpClockRate(int8_t payload_type, int32_t rate_hz) {
  const CriticalSectionScope lock(lock_);
  rtp_clock_rates_khz_[payload_type] = rate_hz / 1000;
}

bool RTCPSender::REMB() const {
  const CriticalSectionScope lock(lock_);
  return remb_enabled_;
}

void RTCPSender::SetREMBStatus(bool enable) {
  const CriticalSectionScope lock(lock_);
  remb_enabled_ = enable;
  // Turning REMB on adds nothing to a compound until SetREMBData supplies the figures; turning it
  // off withdraws the flag but keeps them.
  if (!enable) report_flags_.erase(Flag::kRemb);
}

void RTCPSender::SetREMBData(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs) {
  const CriticalSectionScope lock(lock_);
  remb_bitrate_bps_ = bitrate_bps;
  remb_ssrcs_.assign(ssrcs.begin(), ssrcs.end());
  if (remb_enabled_) SetFlag(Flag::kRemb, /*is_volatile=*/false);
  next_time_to_send_rtcp_ = config_.clock->NowMs();
}

bool RTCPSender::TMMBR() const {
  const CriticalSectionScope lock(lock_);
  return IsFlagPresent(Flag::kTmmbr);
}

void RTCPSender::SetTMMBRStatus(bool enable) {
  const CriticalSectionScope lock(lock_);
  if (enable) {
    SetFlag(Flag::kTmmbr, /*is_volatile=*/false);
  } else {
    report_flags_.erase(Flag::kTmmbr);
  }
}

void RTCPSender::SetTmmbrBitrate(uint32_t bitrate_bps) {
  const CriticalSectionScope lock(lock_);
  tmmbr_bitrate_ = bitrate_bps;
}

bool RTCPSender::RtcpXrReceiverReferenceTime() const {
  const CriticalSectionScope lock(lock_);
  return xr_send_rrtr_;
}

void RTCPSender::SendRtcpXrReceiverReferenceTime(bool enable) {
  const CriticalSectionScope lock(lock_);
  xr_send_rrtr_ = enable;
}

void RTCPSender::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  const CriticalSectionScope lock(lock_);
  tmmbn_to_send_ = std::move(bounding_set);
  SetFlag(Flag::kTmmbn);
}

int RTCPSender::SetApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                           std::span<const uint8_t> data) {
  // APP data is counted in 32-bit words, so 8 bytes or none pass and 6 do not. A refused call
  // leaves earlier data as it was.
  if (data.size() % 4 != 0) {
    RQSE_LOG(LS_ERROR) << "Failed to SetApplicationSpecificData.";
    return -1;
  }
  const CriticalSectionScope lock(lock_);
  app_.AssignSubType(sub_type);
  app_.name = name;
  app_.AssignData(data);
  SetFlag(Flag::kApp);
  return 0;
}

void RTCPSender::SetXrVoipMetric(const rtcp::VoipMetric& metric) {
  const CriticalSectionScope lock(lock_);
  xr_voip_metric_ = metric;
  SetFlag(Flag::kXr);
}

void RTCPSender::SetVideoBitrateAllocation(const BitrateAllocation& allocation) {
  const CriticalSectionScope lock(lock_);
  xr_allocation_ = allocation;
  SetFlag(Flag::kXr);
}

bool RTCPSender::TimeToSendRTCPReport(bool send_keyframe_before_rtp) const {
  const int64_t lead_ms = send_keyframe_before_rtp && !config_.audio ? kKeyFrameLeadMs : 0;
  const int64_t now_ms = config_.clock->NowMs();
  const CriticalSectionScope lock(lock_);
  // With a report due at 5000, a video module ahead of a key frame gets true from 4900 on, an
  // audio module from 5000. Asking does not move the due time; PrepareReport does.
  return method_ != RtcpMode::kOff && now_ms + lead_ms >= next_time_to_send_rtcp_;
}

int RTCPSender::SendRTCP(const FeedbackState& state, RtcpPacketTypeFlag type,
                         std::span<const uint16_t> nack_list, uint64_t data) {
  return SendCompoundRTCP(state, {&type, 1}, nack_list, data);
}

int RTCPSender::SendCompoundRTCP(const FeedbackState& state,
                                 std::span<const RtcpPacketTypeFlag> types,
                                 std::span<const uint16_t> nack_list, uint64_t data) {
  // The copies apply to whole datagrams, so whatever shares a datagram with the NACK is repeated
  // too.
  DatagramSender sender(*config_.transport, nack_list.empty() ? 0 : NackCopies());
  std::unique_lock lock(lock_);
  if (method_ == RtcpMode::kOff) {
    RQSE_LOG(LS_WARNING) << "Can't send rtcp if it is disabled.";
    return -1;
  }
  // SetFlag keeps an entry that is already there, so naming kRemb or kTmmbr here does not turn a
  // lasting flag into a one-off.
  for (const Flag type : types) SetFlag(type);
  if (!last_frame_capture_time_ms_) {
    if (const std::optional<int> result = ResultBeforeFirstFrame()) return *result;
  }
  if (packet_type_counter_.first_packet_time_ms == -1) {
    packet_type_counter_.first_packet_time_ms = config_.clock->NowMs();
  }

  const RtcpContext context{state, nack_list, data, config_.clock->NowNtp()};
  PrepareReport(context);
  const std::optional<std::vector<PacketPtr>> packets = BuildPackets(context);
  if (!packets) return -1;
  if (config_.packet_type_counter_observer) {
    config_.packet_type_counter_observer->CountersUpdated(remote_ssrc_, packet_type_counter_);
  }
  // Copied while locked, because SetMaxRtpPacketSize may change it as soon as the lock is gone.
  const size_t max_size = max_packet_size_;
  lock.unlock();

  rtcp::CompoundPacket compound;
  for (const PacketPtr& packet : *packets) compound.Append(*packet);
  sender.Send(compound, max_size);
  return sender.sent_any() ? 0 : -1;
}

// A sender report needs an RTP time, and a compound needs a report. Nothing means: go on.
std::optional<int> RTCPSender::ResultBeforeFirstFrame() {
  // While sending, a plain report would become a sender report, so it is dropped too. If that
  // leaves no one-off flag, there is nothing to do and the call succeeds; lasting flags such as
  // REMB do not count. Otherwise a sending module in compound mode fails, since it cannot add its
  // report yet. While sending in that mode, kReport alone gives 0, and kReport with a NACK gives
  // -1.
  const size_t dropped =
      report_flags_.erase(Flag::kSr) + (sending_ ? report_flags_.erase(Flag::kReport) : 0);
  const bool wants_more =
      std::ranges::any_of(report_flags_, [](const auto& flag) { return flag.second; });
  if (dropped > 0 && !wants_more) return 0;
  if (sending_ && method_ == RtcpMode::kCompound) return -1;
  return std::nullopt;
}

void RTCPSender::PrepareReport(const RtcpContext& context) {
  // The erase has to come first: the other way round, compound mode would short-circuit it and the
  // flag would stay behind.
  const bool wants_report = report_flags_.erase(Flag::kReport) || method_ == RtcpMode::kCompound;
  if (!IsFlagPresent(Flag::kSr) && !IsFlagPresent(Flag::kRr)) {
    // Outside compound mode, a send that asks for no report ends here, so it neither moves the
    // schedule nor takes statistics.
    if (!wants_report) return;
    SetFlag(sending_ ? Flag::kSr : Flag::kRr);
  }
  if (IsFlagPresent(Flag::kSr) || !cname_.empty()) SetFlag(Flag::kSdes);
  if ((!sending_ && xr_send_rrtr_) || context.state.last_xr_rr || xr_allocation_) {
    SetFlag(Flag::kXr);
  }

  // Spread by half an interval either way, so that streams do not report in step.
  const int64_t interval_ms = ReportIntervalMs(context.state);
  next_time_to_send_rtcp_ =
      config_.clock->NowMs() + random_.Rand(interval_ms / 2, interval_ms * 3 / 2);

  if (!config_.receive_statistics) return;
  // TakeStatistics starts a new interval, so it belongs after the early return above, where a
  // report is certain to be wanted.
  for (const auto& [ssrc, statistics] : config_.receive_statistics->TakeStatistics()) {
    AddReportBlock(ssrc, statistics, context);
  }
}

int64_t RTCPSender::ReportIntervalMs(const FeedbackState& state) const {
  if (config_.audio) return kAudioIntervalMs;
  const int64_t kbps = state.send_bitrate_bps / 1000;
  // The zero test also guards the division below, as anything under 1000 bit/s rounds down to 0.
  // At 720 kbit/s the interval is 360000 / 720 = 500 ms; at 360 kbit/s and below it is 1000 ms.
  if (!sending_ || kbps == 0) return kVideoIntervalMs;
  return std::min(kVideoIntervalMs, kVideoIntervalScale / kbps);
}

void RTCPSender::AddReportBlock(uint32_t ssrc, const RtcpStatistics& statistics,
                                const RtcpContext& context) {
  if (report_blocks_.size() == rtcp::kMaxCount) {
    RQSE_LOG(LS_WARNING) << "Too many report blocks.";
    return;
  }
  rtcp::ReportBlock block{.source_ssrc = ssrc,
                          .fraction_lost = statistics.fraction_lost,
                          .extended_high_seq = statistics.extended_high_seq,
                          .jitter = statistics.jitter};
  if (!block.AssignCumulativeLost(statistics.cumulative_lost)) {
    // Removes a block left from earlier for this stream, so that no outdated figures go out in its
    // place.
    report_blocks_.erase(ssrc);
    RQSE_LOG(LS_WARNING) << "Cumulative lost is oversized.";
    return;
  }
  if (const auto& last_sr = context.state.last_sr) {
    block.last_sr = CompactNtp(last_sr->info.ntp_time);
    // Compact NTP time counts in units of 1/65536 s, so a difference of 98304 means 1.5 s.
    block.delay_since_last_sr = CompactNtp(context.now_ntp) - CompactNtp(last_sr->arrival_ntp);
  }
  report_blocks_[ssrc] = block;
}

auto RTCPSender::BuildPackets(const RtcpContext& context) -> std::optional<std::vector<PacketPtr>> {
  std::vector<PacketPtr> packets;
  PacketPtr bye;
  for (auto it = report_flags_.begin(); it != report_flags_.end();) {
    // Copied out, because erase destroys the entry. The map sorts by Flag value, so the order of
    // that enum is the order of the packets.
    const auto [type, is_volatile] = *it;
    it = is_volatile ? report_flags_.erase(it) : std::next(it);
    const Builder builder = BuilderOf(type);
    if (builder == nullptr) continue;
    PacketPtr packet = (this->*builder)(context);
    if (!packet) return std::nullopt;
    (type == Flag::kBye ? bye : packets.emplace_back()) = std::move(packet);
  }
  // Held back until now so that a BYE closes the compound wherever its flag sorts.
  if (bye) packets.push_back(std::move(bye));
  return packets;
}

// On a lossy uplink a NACK is repeated: once more for each 10 % of loss above 15 %, as far as the
// bandwidth allows, at 60 kbit/s a copy.
int RTCPSender::NackCopies() const {
  const EngineSharedState* state = config_.shared_state;
  if (!state) return 0;
  const int loss_percent = state->twcc_loss_rate;
  const int bandwidth_bps = state->up_bwe;
  // The lower of the two counts wins. A loss of 36 gives (36 - 16 + 10) / 10 = 3 and 260000 bit/s
  // gives (260000 - 200000 + 60000) / 60000 = 2, so two copies follow the first. The clamp turns
  // negative counts into 0 and stops at 5.
  const int wanted =
      std::min(StepsReached(loss_percent, kFirstCopyLossPercent, kLossPercentPerCopy),
               StepsReached(bandwidth_bps, kFirstCopyBandwidthBps, kBandwidthBpsPerCopy));
  const int copies = state->hwl_nack_sn ? std::clamp(wanted, 0, kMaxNackCopies) : 0;
  RQSE_LOG(LS_VERBOSE) << "nack copys:" << copies << " hwl_nack_sn:" << state->hwl_nack_sn
                       << " uploss:" << loss_percent << " upbwe:" << bandwidth_bps;
  return copies;
}

void RTCPSender::SendSnfsAcknowledgement(uint16_t msgid, uint32_t media_ssrc, uint32_t value) {
  rtcp::Snfs packet;
  // SSRC() and SendSnfsPacket each take lock_ for themselves, so it is not held here.
  packet.sender_ssrc = SSRC();
  packet.media_ssrc = media_ssrc;
  packet.msg_type = rtcp::Snfs::kAcknowledgement;
  packet.msgid = msgid;
  packet.value = value;
  RQSE_LOG(LS_VERBOSE) << "Snfs acknowledged m_ssrc " << media_ssrc << " s_ssrc "
                       << packet.sender_ssrc << " msgid " << msgid;
  SendSnfsPacket(packet);
}

bool RTCPSender::SendAlone(const rtcp::RtcpPacket& packet) {
  std::unique_lock lock(lock_);
  if (method_ == RtcpMode::kOff) return false;
  const size_t max_size = max_packet_size_;
  lock.unlock();
  // Sent once, whatever the uplink loss; repeats are kept for compounds sent with a NACK list.
  DatagramSender sender(*config_.transport, /*copies=*/0);
  return sender.Send(packet, max_size) && sender.sent_any();
}

}  // namespace rtqos
