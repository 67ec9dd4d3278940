/*
 * Takes incoming compound RTCP apart and keeps what it says about the peers, such as report
 * blocks, round-trip times, bitrate requests and names. OnIncomingRtcp() has the blocks parsed
 * under main_lock_; the Handle() overload for a packet's type updates the members and notes in a
 * ReceivedInfo what has to be acted on. DispatchCallbacks() gets that record once the lock is
 * released. The getters for parsed state and the timeout checks take the same lock, and the
 * statistics observer has one of its own. Maps keyed by a peer's SSRC grow through Track(), which
 * caps them.
 */
#include "realtime/rtcp/rtcp_receiver.h"

#include <algorithm>
#include <utility>

#include "base/trace.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kSkipWarningIntervalSeconds = 10;
// Applies to a peer's silence in ExpireTmmbr() and to the age of a single request in
// CollectTmmbrCandidates().
constexpr int64_t kTmmbrTimeoutMs = 25'000;
constexpr int64_t kMinFirIntervalMs = 17;
constexpr int kReportIntervalsUntilTimeout = 3;

constexpr uint8_t kVbcmSwitchType = 5;
constexpr uint8_t kVbcmStop3StreamType = 6;

// The SSRC's entry, made if there is still room for one. Otherwise null.
template <typename Value>
Value* Track(std::map<uint32_t, Value>& map, uint32_t ssrc) {
  // When the map is full, known SSRCs are still served and only new ones get null. A std::map
  // keeps the pointer valid while other entries come and go.
  return map.size() < RTCPReceiver::kMaxTrackedSsrcs || map.contains(ssrc) ? &map[ssrc] : nullptr;
}

BitrateAllocation ToAllocation(const rtcp::TargetBitrate& targets) {
  BitrateAllocation allocation;
  for (const auto [spatial, temporal, kbps] : targets) {
    if (spatial < kMaxSpatialLayers && temporal < kMaxTemporalStreams) {
      allocation.SetBitrate(spatial, temporal, kbps * 1000);
    } else {
      RQSE_LOG(LS_WARNING) << "Invalid layer in XR target bitrate pack: spatial index " << +spatial
                           << ", temporal index " << +temporal << ", dropping.";
    }
  }
  return allocation;
}

}  // namespace

RTCPReceiver::RTCPReceiver(const Config& config)
    : config_(config), last_skip_warning_ms_(config.clock->NowMs()) {}

bool RTCPReceiver::OnIncomingRtcp(std::span<const uint8_t> compound) {
  if (compound.empty()) {
    RQSE_LOG(LS_WARNING) << "Incoming empty RTCP packet";
    return false;
  }
  ReceivedInfo info;
  if (!ParseCompound(compound, info)) return false;
  // main_lock_ is not recursive and is free again by now, so a callback may call the getters.
  DispatchCallbacks(info);
  return true;
}

bool RTCPReceiver::ParseCompound(std::span<const uint8_t> compound, ReceivedInfo& info) {
  const std::lock_guard lock(main_lock_);
  rtcp::CommonHeader header;
  // Steps by the size from the header just parsed, which is why a bad header ends the walk:
  // without its length the next block cannot be found.
  for (auto rest = compound; !rest.empty(); rest = rest.subspan(header.packet_size())) {
    if (!header.Parse(rest)) {
      // Equal sizes mean that this is the first block. Later on, the blocks before the bad one
      // keep their effect and the compound still counts as received.
      if (rest.size() == compound.size()) {
        RQSE_LOG(LS_WARNING) << "Incoming invalid RTCP packet";
        return false;
      }
      ++skipped_blocks_;
      break;
    }
    if (packet_type_counter_.first_packet_time_ms == -1) {
      packet_type_counter_.first_packet_time_ms = config_.clock->NowMs();
    }
    if (!HandleBlock(header, info)) ++skipped_blocks_;
  }
  WarnOfSkippedBlocks();

  // Copied after the last block and still under the lock, so the callbacks see a state that
  // includes this whole compound.
  info.local_ssrc = main_ssrc_;
  info.idr_nr = idr_nr_;
  info.last_cor_fn = last_cor_fn_;
  info.counter = packet_type_counter_;
  return true;
}

// Handle() runs only after the packet has parsed. The move spares a copy for the TransportFeedback
// overload, which takes its argument by value.
template <typename Packet>
bool RTCPReceiver::ParseAndHandle(const rtcp::CommonHeader& header, ReceivedInfo& info) {
  Packet packet;
  if (!packet.Parse(header)) return false;
  Handle(std::move(packet), info);
  return true;
}

// The fold tries the types in turn and stops at the first that matches the header and parses.
// False means that none did, and the block counts as skipped.
template <typename... Packets>
bool RTCPReceiver::HandleFeedback(const rtcp::CommonHeader& header, ReceivedInfo& info) {
  return ((header.packet_type == Packets::kType && header.count_or_fmt == Packets::kFormat &&
           ParseAndHandle<Packets>(header, info)) ||
          ...);
}

bool RTCPReceiver::HandleBlock(const rtcp::CommonHeader& header, ReceivedInfo& info) {
  using enum rtcp::PacketType;
  switch (header.packet_type) {
    case kSenderReport:
      return ParseAndHandle<rtcp::SenderReport>(header, info);
    case kReceiverReport:
      return ParseAndHandle<rtcp::ReceiverReport>(header, info);
    case kSdes:
      return ParseAndHandle<rtcp::Sdes>(header, info);
    case kBye:
      return ParseAndHandle<rtcp::Bye>(header, info);
    case kExtendedReports:
      return ParseAndHandle<rtcp::ExtendedReports>(header, info);
    default:
      return HandleFeedback<rtcp::TransportFeedback, rtcp::Nack, rtcp::Tmmbr, rtcp::Tmmbn,
                            rtcp::RapidResyncRequest, rtcp::Pli, rtcp::Rpsi, rtcp::Fir, rtcp::Vbcm,
                            rtcp::Remb, rtcp::Snfs>(header, info);
  }
}

void RTCPReceiver::WarnOfSkippedBlocks() {
  const int64_t now_ms = config_.clock->NowMs();
  // Until ten seconds have passed since the last warning, the count is kept and goes into the next
  // one.
  if (skipped_blocks_ == 0 || now_ms - last_skip_warning_ms_ < kSkipWarningIntervalSeconds * 1000) {
    return;
  }
  RQSE_LOG(LS_WARNING) << skipped_blocks_
                       << " RTCP blocks were skipped due to being malformed or of "
                          "unrecognized/unsupported type, during the past "
                       << kSkipWarningIntervalSeconds << " second period.";
  last_skip_warning_ms_ = now_ms;
  skipped_blocks_ = 0;
}

void RTCPReceiver::Handle(const rtcp::SenderReport& report, ReceivedInfo& info) {
  if (report.sender_ssrc == remote_ssrc_) {
    remote_sender_report_ = {report.info, config_.clock->NowNtp()};
  }
  HandleReport("SR", report, info);
}

void RTCPReceiver::Handle(const rtcp::ReceiverReport& report, ReceivedInfo& info) {
  last_rr_ms_ = config_.clock->NowMs();
  HandleReport("RR", report, info);
}

void RTCPReceiver::HandleReport(const char* kind, const rtcp::Report& report, ReceivedInfo& info) {
  rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, kind,
                     {{"remote_ssrc", report.sender_ssrc}, {"ssrc", main_ssrc_}});
  // The check comes first because RefreshTmmbrPeer() would add an entry: a report keeps a known
  // peer alive but does not make one.
  if (tmmbr_peers_.contains(report.sender_ssrc)) RefreshTmmbrPeer(report.sender_ssrc);
  info.has_report = true;
  for (const rtcp::ReportBlock& block : report.blocks()) {
    HandleReportBlock(report.sender_ssrc, block, info);
  }
}

void RTCPReceiver::HandleReportBlock(uint32_t reporter, const rtcp::ReportBlock& block,
                                     ReceivedInfo& info) {
  // Also bounds the outer map, since operator[] below adds an entry for a new source.
  if (!registered_ssrcs_.contains(block.source_ssrc)) return;
  ReportBlockStats* stats = Track(report_stats_[block.source_ssrc], reporter);
  if (stats == nullptr) return;
  // Must come before the new block overwrites the old one. RrSequenceStalled() measures from this
  // time.
  if (block.extended_high_seq > stats->block.extended_high_seq) {
    last_seq_increase_ms_ = config_.clock->NowMs();
  }
  stats->block = {reporter,
                  block.source_ssrc,
                  block.fraction_lost,
                  block.cumulative_lost,
                  block.extended_high_seq,
                  block.jitter,
                  block.last_sr,
                  block.delay_since_last_sr};
  info.blocks.push_back(stats->block);

  info.rtt_ms = 0;
  // A last_sr of zero means that the reporter has had no sender report yet, so there is nothing to
  // measure and rtt_ms stays 0.
  if (block.last_sr != 0 && !config_.receiver_only) {
    info.rtt_ms = RoundTripMs(block.last_sr, block.delay_since_last_sr);
    RttSummary& rtt = stats->rtt;
    rtt.last_ms = info.rtt_ms;
    rtt.max_ms = std::max(rtt.max_ms, info.rtt_ms);
    rtt.min_ms = stats->rtt_count == 0 ? info.rtt_ms : std::min(rtt.min_ms, info.rtt_ms);
    stats->sum_rtt_ms += info.rtt_ms;
    // The divisor includes this sample, and the division drops the fraction: 40 and 61 ms average
    // 50.
    rtt.average_ms = stats->sum_rtt_ms / ++stats->rtt_count;
  }
  rtc::TraceAddEvent(rtc::TracePhase::kCounter, kRtpTraceCategory, "RR_RTT",
                     {{"value", info.rtt_ms}});
}

// At least 1, also when a peer's clock makes it come out negative: a difference past half the
// compact range is taken as negative.
int64_t RTCPReceiver::RoundTripMs(uint32_t sent_compact_ntp, uint32_t delay) const {
  constexpr uint32_t kLongestCompactRoundTrip = 0x80000000;
  // Units of 1/65536 s, with wrap-around. Now 0x50000, sent 0x30000 and a delay of 0x18000 leave
  // 0x8000, or 500 ms. With a delay of 0x28000 the result wraps to 0xffff8000 and counts as 1 ms.
  const uint32_t compact = CompactNtp(config_.clock->NowNtp()) - sent_compact_ntp - delay;
  if (compact > kLongestCompactRoundTrip) return 1;
  return std::max<int64_t>(1, CompactNtpToMs(compact));
}

void RTCPReceiver::Handle(const rtcp::Sdes& sdes, ReceivedInfo& info) {
  for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
    if (std::string* cname = Track(cnames_, chunk.ssrc)) {
      *cname = chunk.cname;
      info.cnames.push_back(chunk);
    }
  }
}

void RTCPReceiver::Handle(const rtcp::Bye& bye, ReceivedInfo& /*info*/) {
  for (auto& [source, by_reporter] : report_stats_) by_reporter.erase(bye.sender_ssrc);
  if (const auto peer = tmmbr_peers_.find(bye.sender_ssrc); peer != tmmbr_peers_.end()) {
    // Erasing the peer here would drop its requests unnoticed. It stays until ExpireTmmbr() has
    // timed it out and reported that.
    peer->second.ready_for_delete = true;
  }
  last_fir_.erase(bye.sender_ssrc);
  cnames_.erase(bye.sender_ssrc);
  xr_rtt_ms_.reset();
}

void RTCPReceiver::Handle(const rtcp::ExtendedReports& reports, ReceivedInfo& info) {
  if (reports.rrtr()) {
    // Our arrival time is kept so that GetXrReferenceTime() can tell how long the answer took.
    xr_reference_time_ = {reports.sender_ssrc, CompactNtp(*reports.rrtr()),
                          CompactNtp(config_.clock->NowNtp())};
  }
  for (const rtcp::DlrrItem& item : reports.dlrr()) {
    if (xr_rrtr_enabled_ && item.last_rr != 0 && registered_ssrcs_.contains(item.ssrc)) {
      xr_rtt_ms_ = RoundTripMs(item.last_rr, item.delay_since_last_rr);
    }
  }
  if (reports.target_bitrate()) info.allocation = ToAllocation(*reports.target_bitrate());
}

void RTCPReceiver::Handle(const rtcp::Nack& nack, ReceivedInfo& info) {
  if (config_.receiver_only || nack.media_ssrc != main_ssrc_) return;
  info.nack_ids.insert(info.nack_ids.end(), nack.ids().begin(), nack.ids().end());
  nack_stats_.CountPacket(nack.ids(), packet_type_counter_);
}

RTCPReceiver::TmmbrPeerInfo* RTCPReceiver::RefreshTmmbrPeer(uint32_t ssrc) {
  TmmbrPeerInfo* peer = Track(tmmbr_peers_, ssrc);
  if (peer) peer->last_received_ms = config_.clock->NowMs();
  return peer;
}

void RTCPReceiver::Handle(const rtcp::Tmmbr& tmmbr, ReceivedInfo& info) {
  // The first item that names our SSRC with a non-zero bitrate is used; the rest of the packet is
  // ignored.
  const auto item = std::ranges::find_if(tmmbr.items(), [&](const rtcp::TmmbItem& candidate) {
    return candidate.ssrc == main_ssrc_ && candidate.bitrate_bps != 0;
  });
  if (item == tmmbr.items().end()) return;
  // A relay names the requester in the media SSRC.
  const uint32_t requester = tmmbr.media_ssrc != 0 ? tmmbr.media_ssrc : tmmbr.sender_ssrc;
  // Peers are keyed by the sender and their requests by the requester: what relay 7 passes on for
  // 9 is stored under peer 7, request 9. Both maps have their own limit.
  TmmbrPeerInfo* peer = RefreshTmmbrPeer(tmmbr.sender_ssrc);
  if (auto* request = peer ? Track(peer->requests, requester) : nullptr) {
    *request = {{requester, item->bitrate_bps, item->overhead}, peer->last_received_ms};
    info.tmmbr = true;
  }
}

void RTCPReceiver::Handle(const rtcp::Tmmbn& tmmbn, ReceivedInfo& /*info*/) {
  // The announced set is replaced as a whole, also by an empty one.
  if (TmmbrPeerInfo* peer = RefreshTmmbrPeer(tmmbn.sender_ssrc))
    peer->announced_set = tmmbn.items();
}

void RTCPReceiver::Handle(const rtcp::RapidResyncRequest& /*request*/, ReceivedInfo& info) {
  info.report_requested = true;
}

void RTCPReceiver::Handle(rtcp::TransportFeedback feedback, ReceivedInfo& info) {
  if (feedback.media_ssrc == main_ssrc_ || registered_ssrcs_.contains(feedback.media_ssrc)) {
    info.feedback = std::move(feedback);
  }
}

void RTCPReceiver::Handle(const rtcp::Pli& pli, ReceivedInfo& info) {
  if (pli.media_ssrc != main_ssrc_) return;
  rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, "PLI");
  ++packet_type_counter_.pli_packets;
  info.pli = true;
}

void RTCPReceiver::Handle(const rtcp::Rpsi& rpsi, ReceivedInfo& info) {
  RQSE_LOG(LS_VERBOSE) << "RTCPReceiver::HandleRpsi(), rpsi.media_ssrc=" << rpsi.media_ssrc
                       << ", main_ssrc_=" << main_ssrc_;
  if (rpsi.media_ssrc != main_ssrc_) return;
  info.rpsi_picture_id = rpsi.picture_id;
  if (rpsi.picture_id & kRpsiRecoveryRequest) {
    last_cor_fn_ = RpsiFrameNumber(rpsi.picture_id);
  } else {
    idr_nr_ = RpsiIdrNumber(rpsi.picture_id);
  }
  RQSE_LOG(LS_VERBOSE) << "Received rpsi feedback.";
}

void RTCPReceiver::Handle(const rtcp::Fir& fir, ReceivedInfo& info) {
  const int64_t now_ms = config_.clock->NowMs();
  for (const rtcp::Fir::Entry& entry : fir.entries) {
    if (entry.ssrc != main_ssrc_) continue;
    ++packet_type_counter_.fir_packets;
    LastFir* last = Track(last_fir_, fir.sender_ssrc);
    if (last == nullptr || last->sequence_number == entry.sequence_number) continue;
    // A dropped request is not remembered, so its repeat can still get through: with number 4
    // accepted at 100 ms, number 5 is dropped at 110 ms and accepted at 117 ms.
    if (last->sequence_number && now_ms - last->time_ms < kMinFirIntervalMs) continue;
    *last = {now_ms, entry.sequence_number};
    info.fir = true;
  }
}

void RTCPReceiver::Handle(const rtcp::Vbcm& vbcm, ReceivedInfo& info) {
  RQSE_LOG(LS_VERBOSE) << "RTCPReceiver::HandleVbcm(), vbcm.media_ssrc=" << vbcm.media_ssrc
                       << ", main_ssrc_=" << main_ssrc_ << "vbcm pt=" << +vbcm.vbcm_pt
                       << ", len=" << vbcm.vbcm_len << ", octstr=" << vbcm.vbcm_octstr;
  if (vbcm.media_ssrc != main_ssrc_) return;
  const bool is_flag = vbcm.vbcm_len == 1 && vbcm.vbcm_octstr <= 1;
  // Type 5 maps the flags 0 and 1 to 1 and 2. Other messages for our SSRC give 0, and an empty
  // optional means that none came.
  info.vbcm_value = is_flag && vbcm.vbcm_pt == kVbcmSwitchType ? 1 + vbcm.vbcm_octstr : 0;
  info.vbcm_stop_3stream |=
      is_flag && vbcm.vbcm_pt == kVbcmStop3StreamType && vbcm.vbcm_octstr == 0;
  RQSE_LOG(LS_VERBOSE) << "Received vbcm feedback.";
}

void RTCPReceiver::Handle(const rtcp::Remb& remb, ReceivedInfo& info) {
  info.remb_bps = static_cast<uint32_t>(remb.bitrate_bps);
}

void RTCPReceiver::SetLocalSsrcs(uint32_t main_ssrc, std::set<uint32_t> registered) {
  const std::lock_guard lock(main_lock_);
  main_ssrc_ = main_ssrc;
  registered_ssrcs_ = std::move(registered);
}

void RTCPReceiver::SetRemoteSsrc(uint32_t ssrc) {
  const std::lock_guard lock(main_lock_);
  // The stored report came from the previous SSRC and must not pass for the new one's.
  remote_sender_report_.reset();
  remote_ssrc_ = ssrc;
}

uint32_t RTCPReceiver::RemoteSsrc() const {
  const std::lock_guard lock(main_lock_);
  return remote_ssrc_;
}

std::optional<RemoteSenderReport> RTCPReceiver::GetRemoteSenderInfo() const {
  const std::lock_guard lock(main_lock_);
  return remote_sender_report_;
}

std::optional<std::string> RTCPReceiver::GetRemoteCname(uint32_t remote_ssrc) const {
  const std::lock_guard lock(main_lock_);
  if (!cnames_.contains(remote_ssrc)) return std::nullopt;
  return cnames_.at(remote_ssrc);
}

std::vector<ReportBlockData> RTCPReceiver::GetReportBlocks() const {
  const std::lock_guard lock(main_lock_);
  std::vector<ReportBlockData> blocks;
  for (const auto& [source, by_reporter] : report_stats_) {
    for (const auto& [reporter, stats] : by_reporter) blocks.push_back(stats.block);
  }
  return blocks;
}

std::optional<RttSummary> RTCPReceiver::GetRtt(uint32_t remote_ssrc) const {
  const std::lock_guard lock(main_lock_);
  // Only reports about the main SSRC count here, even though other registered SSRCs can have
  // statistics too.
  const auto source = report_stats_.find(main_ssrc_);
  if (source == report_stats_.end()) return std::nullopt;
  const auto stats = source->second.find(remote_ssrc);
  // A reporter can be known without a sample, as when its blocks had a zero last_sr.
  if (stats == source->second.end() || stats->second.rtt_count == 0) return std::nullopt;
  return stats->second.rtt;
}

std::optional<rtcp::DlrrItem> RTCPReceiver::GetXrReferenceTime() const {
  const std::lock_guard lock(main_lock_);
  if (!xr_reference_time_) return std::nullopt;
  const auto [ssrc, remote, arrival] = *xr_reference_time_;
  // The unsigned difference stays right when the compact time wraps. The stored time is kept, so a
  // later call gives a longer delay.
  return rtcp::DlrrItem{ssrc, remote, CompactNtp(config_.clock->NowNtp()) - arrival};
}

void RTCPReceiver::EnableXrRrtr(bool enable) {
  const std::lock_guard lock(main_lock_);
  xr_rrtr_enabled_ = enable;
}

std::optional<int64_t> RTCPReceiver::TakeXrRtt() {
  const std::lock_guard lock(main_lock_);
  return std::exchange(xr_rtt_ms_, std::nullopt);
}

int64_t RTCPReceiver::LastRrTimeMs() const {
  const std::lock_guard lock(main_lock_);
  return last_rr_ms_;
}

// Only a reference is passed here; the value is read under the lock in TakeTimeout().
bool RTCPReceiver::RrTimedOut(int64_t interval_ms) { return TakeTimeout(last_rr_ms_, interval_ms); }

bool RTCPReceiver::RrSequenceStalled(int64_t interval_ms) {
  return TakeTimeout(last_seq_increase_ms_, interval_ms);
}

bool RTCPReceiver::TakeTimeout(int64_t& last_ms, int64_t interval_ms) {
  const std::lock_guard lock(main_lock_);
  const int64_t silence_ms = config_.clock->NowMs() - last_ms;
  // Zero stands for nothing received yet or a timeout already told, and the next update arms the
  // check again. With an interval of 1000 ms and a report at 5000, 8000 is still in time and 8001
  // is not.
  if (last_ms == 0 || silence_ms <= kReportIntervalsUntilTimeout * interval_ms) return false;
  last_ms = 0;
  return true;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::GetPeerBoundingSet() const {
  const std::lock_guard lock(main_lock_);
  if (!tmmbr_peers_.contains(remote_ssrc_)) return {};
  return tmmbr_peers_.at(remote_ssrc_).announced_set;
}

bool RTCPReceiver::ExpireTmmbr() {
  const std::lock_guard lock(main_lock_);
  const int64_t now_ms = config_.clock->NowMs();
  const int64_t timeout_ms = now_ms - kTmmbrTimeoutMs;
  // Between scans the peers' times only move forward, so nothing can have expired while the oldest
  // one seen is recent enough.
  if (oldest_tmmbr_time_ms_ >= timeout_ms) return false;

  // Runs before the loop, so a peer that times out below survives until a later scan. One that
  // sent no BYE stays, with its announced set.
  std::erase_if(tmmbr_peers_, [](const auto& entry) {
    return entry.second.last_received_ms == 0 && entry.second.ready_for_delete;
  });
  bool expired = false;
  std::optional<int64_t> oldest_ms;
  for (auto& [ssrc, peer] : tmmbr_peers_) {
    if (peer.last_received_ms == 0) continue;
    if (peer.last_received_ms < timeout_ms) {
      peer.requests.clear();
      peer.last_received_ms = 0;
      expired = true;
    } else {
      oldest_ms = std::min(oldest_ms.value_or(now_ms), peer.last_received_ms);
    }
  }
  oldest_tmmbr_time_ms_ = oldest_ms.value_or(-1);
  return expired;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::CollectTmmbrCandidates() {
  const std::lock_guard lock(main_lock_);
  const int64_t timeout_ms = config_.clock->NowMs() - kTmmbrTimeoutMs;
  std::vector<rtcp::TmmbItem> candidates;
  for (auto& [ssrc, peer] : tmmbr_peers_) {
    // Reports keep a peer alive without renewing its requests, so a request can run out on its own
    // here.
    std::erase_if(peer.requests,
                  [&](const auto& entry) { return entry.second.updated_ms < timeout_ms; });
    for (const auto& [requester, request] : peer.requests) candidates.push_back(request.item);
  }
  return candidates;
}

void RTCPReceiver::SetStatisticsObserver(RtcpStatisticsObserver* observer) {
  // A separate lock, so replacing the observer does not wait for a compound being parsed.
  const CriticalSectionScope lock(feedbacks_lock_);
  statistics_observer_ = observer;
}

RtcpStatisticsObserver* RTCPReceiver::StatisticsObserver() const {
  const CriticalSectionScope lock(feedbacks_lock_);
  return statistics_observer_;
}

}  // namespace rtqos
