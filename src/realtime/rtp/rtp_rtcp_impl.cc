// The RTP/RTCP module: it joins a stream's RTP sender, RTCP sender and RTCP receiver, and runs
// their periodic work. It relies on their locks.

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/checks.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtcp/rtcp_receiver.h"
#include "realtime/rtcp/rtcp_sender.h"
#include "realtime/rtp/nack_loss_counter.h"
#include "realtime/rtp/remote_estimator_proxy.h"
#include "realtime/rtp/rtp_rtcp.h"
#include "realtime/rtp/rtp_sender.h"
#include "realtime/rtp/rtp_sender_audio.h"
#include "realtime/rtp/rtp_sender_video.h"

namespace rtqos {
namespace {

using Flag = RtcpPacketTypeFlag;

// The module's timers, in milliseconds. Process() is due every 5 ms, and it tests the longer
// intervals against its own time stamps, so none of them can run finer than those calls.
constexpr int64_t kProcessIntervalMs = 5;
constexpr int64_t kBitrateIntervalMs = 10;
constexpr int64_t kRttIntervalMs = 1000;
// How long the peer's receiver reports may be missing before WatchReceiverReports() treats them as
// late. These two do not set the pace of our own reports, which the RTCP sender decides in
// TimeToSendRTCPReport().
constexpr int64_t kAudioReportIntervalMs = 5000;
constexpr int64_t kVideoReportIntervalMs = 1000;
constexpr int64_t kRrTimeoutLogIntervalMs = 60'000;
// Holds from construction until a caller sets another size.
constexpr size_t kDefaultMaxPacketSize = 1460;
// Applies to SendNACK() alone; SendNackList() has no such cap.
constexpr size_t kMaxNackIds = 253;
// RTP video runs on a 90 kHz clock whatever the codec, so callers registering video payloads pass
// no rate.
constexpr int32_t kVideoClockRate = 90'000;

// Without an RTP sender, `rtp_`, `audio_` and `video_` are all null, so each use tests its pointer
// first. Setters then do nothing, and getters return a default, 0 or -1. RTCP keeps working in
// such a module. The class is also the owner that the RTCP receiver calls back, through the
// private overrides further down.
class ModuleRtpRtcpImpl final : public RtpRtcp, public RTCPReceiver::ModuleRtpRtcp {
 public:
  explicit ModuleRtpRtcpImpl(const RtpRtcpModuleConfig& config)
      : config_(config),
        rtp_(config.receiver_only ? nullptr : std::make_unique<RTPSender>(config)),
        audio_(rtp_ ? rtp_->audio() : nullptr),
        video_(rtp_ ? rtp_->video() : nullptr),
        rtcp_sender_({.audio = config.audio,
                      .clock = config.clock,
                      .transport = config.outgoing_transport,
                      .receive_statistics = config.receive_statistics,
                      .packet_type_counter_observer = config.packet_type_counter_observer,
                      .protocol_mode = config.protocol_mode,
                      .shared_state = config.engine_state}),
        rtcp_receiver_({.clock = config.clock,
                        .owner = this,
                        .receiver_only = config.receiver_only,
                        .packet_type_counter_observer = config.packet_type_counter_observer,
                        .bandwidth_observer = config.bandwidth_observer,
                        .intra_frame_observer = config.intra_frame_observer,
                        .transport_feedback_observer = config.transport_feedback_observer,
                        .allocation_observer = config.bitrate_allocation_observer,
                        .shared_state = config.engine_state}) {
    // Runs after all members are built, since it reaches into both senders and gives them the same
    // limit.
    SetMaxRtpPacketSize(kDefaultMaxPacketSize);
  }

  int64_t TimeToNextProcess() override {
    // May be negative, which means that the call is overdue. With the last run at 1000 and the
    // clock at 1003 it returns 2; at 1008 it returns -3.
    return last_process_time_ms_ + kProcessIntervalMs - config_.clock->NowMs();
  }
  void Process() override;

  // Identity.
  uint32_t Ssrc() const override { return rtcp_sender_.SSRC(); }
  void SetSsrc(uint32_t ssrc) override {
    // All three parts must agree on the SSRC: media packets carry it, our RTCP is sent under it,
    // and the receiver needs it to tell which reports and requests concern us.
    if (rtp_) rtp_->SetSsrc(ssrc);
    rtcp_sender_.SetSSRC(ssrc);
    UpdateReceiverLocalSsrcs(ssrc);
  }
  std::optional<uint32_t> ExtraSsrc() const override { return std::nullopt; }
  void SetRemoteSsrc(uint32_t ssrc) override {
    // The sender addresses its feedback to this SSRC, and the receiver matches incoming RTCP
    // against it. GetNackLossStats() and OnReceivedNack() also read it back from the receiver.
    rtcp_sender_.SetRemoteSSRC(ssrc);
    rtcp_receiver_.SetRemoteSsrc(ssrc);
  }
  void SetCsrcs(std::span<const uint32_t> csrcs) override {
    rtcp_sender_.SetCsrcs(csrcs);
    if (rtp_) rtp_->SetCsrcs(csrcs);
  }
  uint32_t StartTimestamp() const override { return GetRtpState().start_timestamp; }
  void SetStartTimestamp(uint32_t timestamp) override {
    // The RTCP sender needs the same offset as the RTP sender. Otherwise the RTP time in sender
    // reports would not line up with the timestamps in the packets, and the peer could not map
    // media to wall-clock time.
    rtcp_sender_.SetTimestampOffset(timestamp);
    if (rtp_) rtp_->SetStartTimestamp(timestamp);
  }
  uint16_t SequenceNumber() const override { return GetRtpState().sequence_number; }
  void SetSequenceNumber(uint16_t sequence_number) override {
    if (rtp_) rtp_->SetSequenceNumber(sequence_number);
  }
  RtpSendState GetRtpState() const override { return rtp_ ? rtp_->GetRtpState() : RtpSendState(); }
  void SetRtpState(const RtpSendState& state) override {
    if (rtp_) rtp_->SetRtpState(state);
    // Restoring a state also restores its start timestamp, so the RTCP sender has to follow, as in
    // SetStartTimestamp().
    rtcp_sender_.SetTimestampOffset(state.start_timestamp);
  }
  // 0 means audio and -1 means not audio, so a plain truth test on the result would read it
  // backwards.
  int IsAudioModule() const override { return config_.audio ? 0 : -1; }
  void* UserPointer() const override { return user_pointer_; }
  void SetUserPointer(void* pointer) override { user_pointer_ = pointer; }

  // Packet format.
  int SetMaxTransferUnit(uint32_t size) override {
    SetMaxRtpPacketSize(size);
    return 0;
  }
  void SetMaxRtpPacketSize(size_t size) override {
    rtcp_sender_.SetMaxRtpPacketSize(size);
    if (rtp_) rtp_->SetMaxRtpPacketSize(size);
  }
  size_t MaxRtpPacketSize() const override { return rtp_ ? rtp_->MaxRtpPacketSize() : 0; }
  void RegisterAudioPayloadRate(int8_t payload_type, int32_t clock_rate_hz) override {
    rtcp_sender_.SetRtpClockRate(payload_type, clock_rate_hz);
  }
  int RegisterAudioSendPayload(const AudioCodec& codec) override {
    // A module that only receives has nothing to register and reports success, so shared setup
    // code can call this on either kind.
    if (!rtp_) return 0;
    // A negative codec rate is passed on as 0. The clock rate for RTCP is not set here but by
    // RegisterAudioPayloadRate().
    return rtp_->RegisterPayload(codec.name, codec.payload_type, codec.frequency,
                                 std::max(codec.rate, 0));
  }
  int RegisterVideoCodecPayload(int8_t payload_type, std::string_view name) override {
    return rtp_ ? rtp_->RegisterPayload(name, payload_type, kVideoClockRate, 0) : 0;
  }
  void RegisterVideoSendPayload(int8_t payload_type, std::string_view name) override {
    NEXO_CHECK_EQ(0, RegisterVideoCodecPayload(payload_type, name));
  }
  int DeregisterSendPayload(int8_t payload_type) override {
    return rtp_ ? rtp_->DeregisterSendPayload(payload_type) : 0;
  }
  int RegisterSendRtpHeaderExtension(RtpExtensionType type, int id) override {
    return rtp_ ? rtp_->RegisterSendRtpHeaderExtension(type, id) : 0;
  }
  int DeregisterSendRtpHeaderExtension(RtpExtensionType type) override {
    if (rtp_) rtp_->DeregisterSendRtpHeaderExtension(type);
    return 0;
  }
  bool HasBandwidthExtension() const override {
    using enum RtpExtensionType;
    // Any one of the three is enough, since each gives the receiver send timing to estimate
    // bandwidth from.
    return rtp_ && (rtp_->IsRtpHeaderExtensionRegistered(kTransportSequenceNumber) ||
                    rtp_->IsRtpHeaderExtensionRegistered(kAbsoluteSendTime) ||
                    rtp_->IsRtpHeaderExtensionRegistered(kTransmissionTimeOffset));
  }

  // Sending.
  int SetSendingStatus(bool sending) override;
  bool Sending() const override { return rtcp_sender_.Sending(); }
  void SetSendingMediaStatus(bool sending) override {
    if (rtp_) rtp_->SetSendingMediaStatus(sending);
  }
  bool SendingMedia() const override { return rtp_ && rtp_->SendingMedia(); }
  bool SendOutgoingData(FrameType frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                        int64_t capture_time_ms, std::span<const uint8_t> payload,
                        std::span<const FragmentationInfo> fragmentation,
                        const VideoSendHeader* video_header, uint32_t* frame_id,
                        int64_t capture_ntp_ms) override;
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t /*capture_time_ms*/,
                        bool retransmission, const PaceInfo& pace_info) override {
    return rtp_ && rtp_->TimeToSendPacket(ssrc, sequence_number, retransmission, pace_info);
  }
  size_t TimeToSendPadding(size_t bytes, const PaceInfo& pace_info) override {
    return rtp_ ? rtp_->TimeToSendPadding(bytes, pace_info) : 0;
  }

  // Retransmission.
  void SetStorePacketsStatus(bool enable, uint16_t count) override {
    if (rtp_) rtp_->history().SetStorage(enable, count);
  }
  bool StorePackets() const override { return rtp_ && rtp_->history().IsStoring(); }
  void OnPacketArrive(const std::vector<PacketArrivalRecord>& packets) override {
    if (rtp_) rtp_->history().OnPacketArrive(packets);
  }
  void CountFramesNeverAcknowledged() override {
    if (rtp_) rtp_->CountFramesNeverAcknowledged();
  }
  bool AwaitsAcknowledgement() const override {
    return rtp_ && rtp_->history().AwaitsAcknowledgement();
  }
  void SetRtxMode(int mode) override {
    // The RTCP receiver is not told of a new RTX mode or RTX SSRC here. It picks them up the next
    // time UpdateReceiverLocalSsrcs() runs, which is in SetSsrc() or when sending is switched on,
    // so set up RTX before those.
    if (rtp_) rtp_->SetRtxMode(mode);
  }
  int RtxMode() const override { return rtp_ ? rtp_->RtxMode() : 0; }
  void SetRtxSsrc(uint32_t ssrc) override {
    if (rtp_) rtp_->SetRtxSsrc(ssrc);
  }
  void SetRtxPayloadType(int payload_type, int associated_payload_type) override {
    if (rtp_) rtp_->SetRtxPayloadType(payload_type, associated_payload_type);
  }
  RtpSendState GetRtxState() const override { return rtp_ ? rtp_->GetRtxState() : RtpSendState(); }
  void SetRtxState(const RtpSendState& state) override {
    if (rtp_) rtp_->SetRtxState(state);
  }
  int SelectiveRetransmissions() const override {
    // -1 if there is no video sender, which keeps it apart from a valid setting of 0.
    return video_ ? video_->SelectiveRetransmissions() : -1;
  }
  int SetSelectiveRetransmissions(uint8_t settings) override {
    if (video_) video_->SetSelectiveRetransmissions(settings);
    return video_ ? 0 : -1;
  }

  // Audio only.
  int SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level) override {
    return audio_ ? audio_->SendTelephoneEvent(key, duration_ms, level) : -1;
  }
  int SetAudioPayloadByte(uint8_t level_dbov) override {
    return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
  }
  int SetAudioLevelParams(uint8_t ranking_level, float score) override {
    return audio_ ? audio_->SetAudioRankingLevel(ranking_level, score) : -1;
  }

  // Video only.
  void SetVideoProtectionTypes(int red_payload_type, int ulpfec_payload_type) override {
    if (video_) video_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
  }
  void SetVideoProtectionTypesAndMode(int red_payload_type, int fec_payload_type) override {
    if (video_) video_->SetSecondFecConfig(red_payload_type, fec_payload_type);
  }
  bool SetVideoRateAllocation(const FecParameters& delta, const FecParameters& key) override {
    if (video_) video_->SetFecParameters(delta, key);
    return video_ != nullptr;
  }

  // Outgoing RTCP.
  rtqos::RtcpMode RtcpMode() const override { return rtcp_sender_.Status(); }
  void SetRtcpMode(rtqos::RtcpMode mode) override { rtcp_sender_.SetRTCPStatus(mode); }
  int SetCname(std::string_view cname) override { return rtcp_sender_.SetCNAME(cname); }
  int AddMixedCname(uint32_t ssrc, std::string_view cname) override {
    return rtcp_sender_.AddMixedCNAME(ssrc, cname);
  }
  int RemoveMixedCname(uint32_t ssrc) override { return rtcp_sender_.RemoveMixedCNAME(ssrc); }
  // The feedback state is collected anew for each send, so the packet reflects what the receiver
  // and the RTP statistics hold at this moment.
  int SendRtcp(Flag type) override { return rtcp_sender_.SendRTCP(GetFeedbackState(), type); }
  int SendRtcpTypes(std::span<const Flag> types) override {
    return rtcp_sender_.SendCompoundRTCP(GetFeedbackState(), types);
  }
  int SendRpsi(uint64_t picture_id) override {
    // The empty braces stand for the NACK list, which this packet type does not use; the picture
    // id travels in the argument after it.
    return rtcp_sender_.SendRTCP(GetFeedbackState(), Flag::kRpsi, {}, picture_id);
  }
  int SendVbcm(uint64_t vbcm_string) override {
    return rtcp_sender_.SendRTCP(GetFeedbackState(), Flag::kVbcm, {}, vbcm_string);
  }
  int SendNACK(std::span<const uint16_t> sequence_numbers) override;
  int SendNackList(std::span<const uint16_t> sequence_numbers) override {
    return rtcp_sender_.SendRTCP(GetFeedbackState(), Flag::kNack, sequence_numbers);
  }
  int SetKeyFrameRequestMethod(KeyFrameRequestMethod method) override {
    key_frame_request_method_ = method;
    return 0;
  }
  int RequestKeyFrame() override {
    // Read once into a local, so that both tests below see the same method even if another thread
    // changes it in between.
    const KeyFrameRequestMethod method = key_frame_request_method_;
    if (method == KeyFrameRequestMethod::kPli) return SendRtcp(Flag::kPli);
    return method == KeyFrameRequestMethod::kFir ? SendRtcp(Flag::kFir) : -1;
  }
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override {
    return rtcp_sender_.SendFeedbackPacket(packet);
  }
  bool SendSnfsPacket(const rtcp::Snfs& packet) override {
    return rtcp_sender_.SendSnfsPacket(packet);
  }
  void SendSnfsAcknowledgement(uint16_t msgid, uint32_t media_ssrc, uint32_t value) override {
    rtcp_sender_.SendSnfsAcknowledgement(msgid, media_ssrc, value);
  }
  int SetAppData(uint8_t subtype, uint32_t name, std::span<const uint8_t> data) override {
    return rtcp_sender_.SetApplicationSpecificData(subtype, name, data);
  }
  int SetVoipMetrics(const rtcp::VoipMetric& metric) override {
    rtcp_sender_.SetXrVoipMetric(metric);
    return 0;
  }
  void SetTargetBitrateReport(const BitrateAllocation& allocation) override {
    rtcp_sender_.SetVideoBitrateAllocation(allocation);
  }
  void SetXrRrtrStatus(bool enable) override {
    // The receiver is switched first, so that when enabling it is ready before the sender can put
    // a reference time into a report. The answers give a round trip to a side that sends no media;
    // see ExchangeRtt().
    rtcp_receiver_.EnableXrRrtr(enable);
    rtcp_sender_.SendRtcpXrReceiverReferenceTime(enable);
  }
  bool XrRrtrStatus() const override { return rtcp_sender_.RtcpXrReceiverReferenceTime(); }
  void SetRembEnabled(bool enable) override { rtcp_sender_.SetREMBStatus(enable); }
  bool RembEnabled() const override { return rtcp_sender_.REMB(); }
  void SetRembData(uint32_t bitrate_bps, std::span<const uint32_t> ssrcs) override {
    rtcp_sender_.SetREMBData(bitrate_bps, ssrcs);
  }
  void SetTmmbrEnabled(bool enable) override { rtcp_sender_.SetTMMBRStatus(enable); }
  bool TmmbrEnabled() const override { return rtcp_sender_.TMMBR(); }

  // Incoming RTCP.
  int IncomingRtcpPacket(std::span<const uint8_t> compound) override {
    return rtcp_receiver_.OnIncomingRtcp(compound) ? 0 : -1;
  }
  std::optional<std::string> RemoteCname(uint32_t remote_ssrc) const override {
    return rtcp_receiver_.GetRemoteCname(remote_ssrc);
  }
  std::optional<RemoteSenderReport> RemoteSenderInfo() const override {
    return rtcp_receiver_.GetRemoteSenderInfo();
  }
  std::vector<ReportBlockData> RemoteReportBlocks() const override {
    return rtcp_receiver_.GetReportBlocks();
  }
  std::optional<RttSummary> Rtt(uint32_t remote_ssrc) const override {
    // A round trip measured with this very peer wins. Failing that, the average of the call stands
    // in, unless it is still 0, meaning unknown. With no measurement and `rtt_ms_` at 80, the
    // result has `last_ms` 80 and its other fields at their defaults; with both missing it is
    // empty.
    const std::optional<RttSummary> measured = rtcp_receiver_.GetRtt(remote_ssrc);
    return measured || rtt_ms_ == 0 ? measured : RttSummary{.last_ms = rtt_ms_};
  }
  void SetRtcpStatisticsCallback(RtcpStatisticsObserver* observer) override {
    rtcp_receiver_.SetStatisticsObserver(observer);
  }
  RtcpStatisticsObserver* RtcpStatisticsCallback() const override {
    return rtcp_receiver_.StatisticsObserver();
  }

  // Statistics.
  SendRates GetSendRates() override {
    SendRates rates = rtp_ ? rtp_->statistics().Rates() : SendRates();
    // The video sender's own figure replaces whatever the general statistics put in this field.
    if (video_) rates.video_bps = video_->VideoBitrateSent();
    return rates;
  }
  SentTotals GetSentTotals() const override;
  void GetSendStreamCounters(StreamTrafficCounters& media,
                             StreamTrafficCounters& rtx) const override {
    // Without an RTP sender both arguments are left untouched, so callers pass in freshly made
    // counters.
    if (rtp_) rtp_->statistics().GetSendStreamCounters(media, rtx);
  }
  std::optional<NackLossStats> GetNackLossStats(bool remote, uint32_t ssrc) const override {
    // The SSRC names the media that was lost: ours when the peer sent the NACKs, the peer's when
    // we did. Any other SSRC gives no result rather than zero counts.
    if (ssrc != (remote ? Ssrc() : rtcp_receiver_.RemoteSsrc())) return std::nullopt;
    return (remote ? remote_nack_losses_ : local_nack_losses_).GetCounts();
  }
  void SetStreamCountersCallback(StreamDataCountersCallback* callback) override {
    if (rtp_) rtp_->statistics().SetStreamCountersCallback(callback);
  }
  StreamDataCountersCallback* StreamCountersCallback() const override {
    return rtp_ ? rtp_->statistics().StreamCountersCallback() : nullptr;
  }

 private:
  // For the RTCP receiver.
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override {
    rtcp_sender_.SetTmmbn(std::move(bounding_set));
  }
  // This leads back into the RTCP receiver, because SendRtcp() collects the feedback state from
  // it. The receiver must not make this call while holding a lock that those getters would take
  // again.
  void RequestSendReport() override { SendRtcp(Flag::kSr); }
  bool IsNackResponseTimedOut() override { return rtp_ && rtp_->NeedsKeyFrameForNack(); }
  bool IsHardwareEncoder() const override { return rtp_ && rtp_->IsHardwareEncoder(); }
  void OnReceivedNack(std::span<const uint16_t> sequence_numbers) override;
  void OnReceivedReportBlocks(std::span<const ReportBlockData> blocks) override {
    if (rtp_) rtp_->OnReceivedReportBlocks(blocks);
  }

  RTCPSender::FeedbackState GetFeedbackState() const;
  void UpdateReceiverLocalSsrcs(uint32_t main_ssrc);
  void ExchangeRtt();
  void WatchReceiverReports(int64_t now_ms);
  void UpdateTmmbrBitrate();

  // Must stay the first member: the time stamps below are initialized from its clock, and members
  // are built in order of declaration.
  const RtpRtcpModuleConfig config_;
  const std::unique_ptr<RTPSender> rtp_;  // Null in a module that only receives.
  // Borrowed from `rtp_`, which is declared earlier and so is built before them and destroyed
  // after them.
  RTPSenderAudio* const audio_;
  RTPSenderVideo* const video_;
  RTCPSender rtcp_sender_;
  RTCPReceiver rtcp_receiver_;
  NackLossCounter remote_nack_losses_;
  NackLossCounter local_nack_losses_;
  // 0 until the first value arrives. Written on the process thread by ExchangeRtt() and read by
  // Rtt() and OnReceivedNack(), which may run on other threads, hence atomic.
  std::atomic<int64_t> rtt_ms_ = 0;  // From `rtt_stats`.
  std::atomic<KeyFrameRequestMethod> key_frame_request_method_ = KeyFrameRequestMethod::kPli;
  // Kept for the caller and handed back as it is; the module neither follows nor frees it.
  std::atomic<void*> user_pointer_ = nullptr;

  // For the process thread.
  int64_t last_process_time_ms_ = config_.clock->NowMs();
  int64_t last_bitrate_process_time_ms_ = last_process_time_ms_;
  int64_t last_rtt_process_time_ms_ = last_process_time_ms_;
  int64_t last_rr_timeout_log_ms_ = last_process_time_ms_;
  uint64_t rr_timeout_count_ = 0;
};

// One time reading serves all the timers of a run. Each timer restarts from that reading and not
// from when it was due, so a late call shifts the following ones instead of causing a burst: a
// bitrate update due at 1010 but run at 1013 is next due at 1023.
void ModuleRtpRtcpImpl::Process() {
  const int64_t now_ms = config_.clock->NowMs();
  last_process_time_ms_ = now_ms;
  if (rtp_ && now_ms >= last_bitrate_process_time_ms_ + kBitrateIntervalMs) {
    rtp_->ProcessBitrate();
    last_bitrate_process_time_ms_ = now_ms;
  }
  if (config_.rtt_stats && now_ms >= last_rtt_process_time_ms_ + kRttIntervalMs) {
    // The time stamp may only move after this call, since ExchangeRtt() compares it with the
    // arrival of the last receiver report. Moved earlier, it would make every report look old.
    ExchangeRtt();
    last_rtt_process_time_ms_ = now_ms;
  }
  if (Sending()) {
    WatchReceiverReports(now_ms);
    UpdateTmmbrBitrate();
  }
  // Covers reports that fall due between frames; SendOutgoingData() makes the same test for each
  // frame.
  if (rtcp_sender_.TimeToSendRTCPReport(false)) SendRtcp(Flag::kReport);
  // The limit is worked out again only if a request has expired, so that a peer's old bitrate cap
  // does not outlive its request.
  if (TmmbrEnabled() && rtcp_receiver_.ExpireTmmbr()) rtcp_receiver_.UpdateTmmbrLimit();
}

// Gives the call our longest round trip, and takes its average over all streams.
void ModuleRtpRtcpImpl::ExchangeRtt() {
  int64_t measured_ms = 0;
  // A side that sends no media gets no receiver reports about itself, so its round trip comes from
  // the extended reports instead.
  if (!Sending()) {
    measured_ms = rtcp_receiver_.TakeXrRtt().value_or(0);
  } else if (rtcp_receiver_.LastRrTimeMs() > last_rtt_process_time_ms_) {
    for (const ReportBlockData& block : rtcp_receiver_.GetReportBlocks()) {
      const std::optional<RttSummary> rtt = rtcp_receiver_.GetRtt(block.reporter_ssrc);
      // The slowest peer counts: reports giving 40 and 95 ms yield 95. Blocks without a round trip
      // are skipped.
      if (rtt) measured_ms = std::max(measured_ms, rtt->last_ms);
    }
  }
  // 0 stands for no measurement and is not passed on.
  if (measured_ms != 0) config_.rtt_stats->OnRttUpdate(measured_ms);
  // A negative value means that there is no average yet, and the previous one is kept.
  if (const int64_t rtt_ms = config_.rtt_stats->LastProcessedRtt(); rtt_ms >= 0) rtt_ms_ = rtt_ms;
}

// Only logs; it changes nothing about sending. Missing reports are checked first, and a stalled
// sequence number is looked at only while reports still arrive, since without them it could not
// advance anyway.
void ModuleRtpRtcpImpl::WatchReceiverReports(int64_t now_ms) {
  const int64_t interval_ms = config_.audio ? kAudioReportIntervalMs : kVideoReportIntervalMs;
  if (!rtcp_receiver_.RrTimedOut(interval_ms)) {
    if (rtcp_receiver_.RrSequenceStalled(interval_ms)) {
      RQSE_LOG(LS_WARNING) << "Process: Timeout: No increase in RTCP RR extended highest sequence "
                              "number. rtcp_interval "
                           << interval_ms;
    }
  } else if (now_ms - last_rr_timeout_log_ms_ < kRrTimeoutLogIntervalMs) {
    // Within a minute of the last warning, or of construction, timeouts are only counted. The next
    // warning prints that count, which leaves out the timeout that triggers it, and starts again
    // from 0.
    ++rr_timeout_count_;
  } else {
    RQSE_LOG(LS_WARNING) << "Process: Timeout: No RTCP RR received.NO RTCP CNT"
                         << rr_timeout_count_;
    last_rr_timeout_log_ms_ = now_ms;
    rr_timeout_count_ = 0;
  }
}

void ModuleRtpRtcpImpl::UpdateTmmbrBitrate() {
  if (!config_.remote_bitrate_estimator || !TmmbrEnabled()) return;
  if (const auto estimate = config_.remote_bitrate_estimator->GetLatestEstimate()) {
    // The estimate covers all incoming streams together, so this stream asks for an equal share:
    // 1,200,000 bps over 3 SSRCs gives 400,000. The lower bound of 1 avoids a division by zero
    // when the estimate lists no SSRCs.
    rtcp_sender_.SetTmmbrBitrate(estimate->bitrate_bps /
                                 std::max<size_t>(estimate->ssrcs.size(), 1));
  }
}

int ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  // Repeating the current state does nothing, so switching off twice sends no second BYE.
  if (Sending() == sending) return 0;
  if (rtcp_sender_.SetSendingStatus(GetFeedbackState(), sending) != 0) {
    // A BYE that could not be sent is logged and does not fail the call.
    RQSE_LOG(LS_WARNING) << "Failed to send RTCP BYE";
  }
  // Sending may start after RTX has been set up, so the receiver gets the current media and RTX
  // SSRCs here.
  if (sending && rtp_) UpdateReceiverLocalSsrcs(rtp_->Ssrc());
  return 0;
}

bool ModuleRtpRtcpImpl::SendOutgoingData(FrameType frame_type, int8_t payload_type,
                                         uint32_t rtp_timestamp, int64_t capture_time_ms,
                                         std::span<const uint8_t> payload,
                                         std::span<const FragmentationInfo> fragmentation,
                                         const VideoSendHeader* video_header, uint32_t* frame_id,
                                         int64_t capture_ntp_ms) {
  if (!rtp_) return false;
  // Comes before the report below, so that a sender report going out with this frame is based on
  // this frame's timestamp and capture time. The payload type lets the RTCP sender find the clock
  // rate.
  rtcp_sender_.SetLastRtpTime(rtp_timestamp, capture_ntp_ms, payload_type);
  // True for key frames and, with LTR recovery enabled, for frames whose header has a
  // `ref_picId_delta` of 0. It is only a hint to the report timing and does not change how the
  // frame is sent.
  const bool is_large =
      frame_type == FrameType::kVideoKey ||
      (ltr_recovery_enabled && video_header && video_header->ref_picId_delta == 0);
  if (rtcp_sender_.TimeToSendRTCPReport(is_large)) SendRtcp(Flag::kReport);
  // The frame id is the timestamp as the caller gave it. It is filled in before sending, so it is
  // set even if the send then fails; only a module without an RTP sender leaves it alone.
  if (frame_id) *frame_id = rtp_timestamp;
  return rtp_->SendOutgoingData({frame_type, payload_type, rtp_timestamp, capture_time_ms, payload,
                                 fragmentation, video_header});
}

int ModuleRtpRtcpImpl::SendNACK(std::span<const uint16_t> sequence_numbers) {
  // Counts the whole list before it is cut. Of 300 numbers, all 300 go to the counter, while the
  // first 253 are sent and the last 47 are left out of this request.
  local_nack_losses_.Add(sequence_numbers);
  const auto ids = sequence_numbers.first(std::min(sequence_numbers.size(), kMaxNackIds));
  // Guards front() and back(), which are undefined on an empty span. An empty list is still passed
  // on to SendNackList().
  if (!ids.empty()) {
    RQSE_LOG(LS_VERBOSE) << "audio_SendNACK start_sn " << ids.front() << " end_sn " << ids.back()
                         << " size " << ids.size();
  }
  return SendNackList(ids);
}

void ModuleRtpRtcpImpl::OnReceivedNack(std::span<const uint16_t> sequence_numbers) {
  if (!rtp_) return;
  // Counted before the storage test, so the loss statistics are complete even when nothing can be
  // sent again.
  remote_nack_losses_.Add(sequence_numbers);
  // With no stored packets there is nothing to retransmit.
  if (!StorePackets()) return;
  int64_t rtt_ms = rtt_ms_;
  if (rtt_ms == 0) {
    // Until the call has an average, the one measured with this peer is used, and if that is
    // missing too, the default of RttSummary.
    rtt_ms = rtcp_receiver_.GetRtt(rtcp_receiver_.RemoteSsrc()).value_or(RttSummary()).average_ms;
  }
  rtp_->OnReceivedNACK(sequence_numbers, rtt_ms);
}

SentTotals ModuleRtpRtcpImpl::GetSentTotals() const {
  StreamTrafficCounters media;
  StreamTrafficCounters rtx;
  GetSendStreamCounters(media, rtx);
  RQSE_LOG(LS_VERBOSE) << "rtp_stats.transmitted.zorv_media_bytes : "
                       << media.transmitted.media_packet_bytes
                       << " rtp_stats.transmitted.zorv_padding_bytes : "
                       << media.transmitted.padding_packet_bytes;
  SentTotals totals;
  // Adds up the media and RTX streams. `bytes` covers headers, payload and padding: 20 + 1000 + 0
  // for media and 22 + 300 + 8 for RTX give 1350. The log line above shows the media stream alone.
  for (const RtpPacketCounter& sent : {media.transmitted, rtx.transmitted}) {
    totals.bytes += sent.header_bytes + sent.payload_bytes + sent.padding_bytes;
    totals.media_bytes += sent.media_packet_bytes;
    totals.padding_bytes += sent.padding_packet_bytes;
    totals.packets += sent.packets;
  }
  return totals;
}

// Gathers what the RTCP sender needs from the other two parts, so that the sender never has to
// reach into them itself. The receiver's share is always filled in; the sending figures stay at
// their defaults in a module that only receives.
RTCPSender::FeedbackState ModuleRtpRtcpImpl::GetFeedbackState() const {
  RTCPSender::FeedbackState state{.last_sr = rtcp_receiver_.GetRemoteSenderInfo(),
                                  .last_xr_rr = rtcp_receiver_.GetXrReferenceTime(),
                                  .peer_bounding_set = rtcp_receiver_.GetPeerBoundingSet()};
  if (!rtp_) return state;
  StreamTrafficCounters media;
  StreamTrafficCounters rtx;
  GetSendStreamCounters(media, rtx);
  state.send_payload_type = rtp_->SendPayloadType();
  // Packets and payload bytes include retransmissions. Headers and padding are left out of the
  // bytes, which is how RFC 3550 counts a sender's octets.
  state.packets_sent = media.transmitted.packets + rtx.transmitted.packets;
  state.media_bytes_sent = media.transmitted.payload_bytes + rtx.transmitted.payload_bytes;
  state.send_bitrate_bps = rtp_->statistics().Rates().total_bps;
  return state;
}

void ModuleRtpRtcpImpl::UpdateReceiverLocalSsrcs(uint32_t main_ssrc) {
  std::set<uint32_t> ssrcs = {main_ssrc};
  // RtxMode() is 0 without an RTP sender, so `rtp_` is not null past this test. With RTX off, its
  // SSRC stays out of the set and RTCP about it is not taken as ours.
  if (RtxMode() != 0) ssrcs.insert(rtp_->RtxSsrc());
  rtcp_receiver_.SetLocalSsrcs(main_ssrc, std::move(ssrcs));
}

}  // namespace

std::unique_ptr<RtpRtcp> RtpRtcp::CreateModule(const RtpRtcpModuleConfig& config) {
  // Works on a copy because the clock has to be filled in before construction: the module reads it
  // while its members are being initialized. The process clock is a shared instance, so the module
  // never owns a clock.
  RtpRtcpModuleConfig complete = config;
  if (!complete.clock) complete.clock = rtmedia::UnixRealTimeClock::Instance();
  return std::make_unique<ModuleRtpRtcpImpl>(complete);
}

}  // namespace rtqos
