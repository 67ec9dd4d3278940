// One builder for each kind of packet that the RTCP sender can put into a compound.

#include <algorithm>
#include <type_traits>

#include "base/trace.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/rtcp/rtcp_sender.h"
#include "realtime/rtcp/tmmbr_bounding_set.h"

namespace rtqos {
namespace {

constexpr int32_t kVideoClockKhz = 90;
constexpr int32_t kDefaultAudioClockKhz = 16;

void Trace(const char* name) {
  rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, name);
}

void TraceCount(const char* name, uint32_t ssrc, uint32_t count) {
  rtc::TraceAddEvent(rtc::TracePhase::kCounter, kRtpTraceCategory, name,
                     {{"ssrc", ssrc}, {"value", count}});
}

// "1-3,5,7-8"
std::string CompactList(std::span<const uint16_t> ids) {
  std::string text;
  for (size_t first = 0, last = 0; first < ids.size(); first = ++last) {
    while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
    text += (first > 0 ? "," : "") + std::to_string(ids[first]);
    if (last > first) text += "-" + std::to_string(ids[last]);
  }
  return text;
}

// Whether the request is news to a peer with this bounding set, and would become part of it.
bool ChangesBoundingSet(const rtcp::TmmbItem& request, std::vector<rtcp::TmmbItem> set) {
  const bool is_announced = std::ranges::any_of(set, [&](const rtcp::TmmbItem& item) {
    return item.bitrate_bps == request.bitrate_bps && item.overhead == request.overhead;
  });
  if (is_announced) return false;
  if (TmmbrSetHasSsrc(set, request.ssrc)) return true;
  set.push_back(request);
  return TmmbrSetHasSsrc(FindTmmbrBoundingSet(std::move(set)), request.ssrc);
}

rtcp::TargetBitrate ToTargets(const BitrateAllocation& allocation) {
  rtcp::TargetBitrate targets;
  for (uint8_t spatial = 0; spatial < kMaxSpatialLayers; ++spatial) {
    for (uint8_t temporal = 0; temporal < kMaxTemporalStreams; ++temporal) {
      const uint32_t bitrate_bps = allocation.GetBitrate(spatial, temporal);
      if (bitrate_bps != 0) targets.push_back({spatial, temporal, bitrate_bps / 1000});
    }
  }
  return targets;
}

}  // namespace

RTCPSender::Builder RTCPSender::BuilderOf(Flag type) {
  static constexpr std::pair<Flag, Builder> kBuilders[] = {
      {Flag::kSr, &RTCPSender::BuildSR},       {Flag::kRr, &RTCPSender::BuildRR},
      {Flag::kSdes, &RTCPSender::BuildSDES},   {Flag::kBye, &RTCPSender::BuildBYE},
      {Flag::kPli, &RTCPSender::BuildPLI},     {Flag::kNack, &RTCPSender::BuildNACK},
      {Flag::kFir, &RTCPSender::BuildFIR},     {Flag::kTmmbr, &RTCPSender::BuildTMMBR},
      {Flag::kTmmbn, &RTCPSender::BuildTMMBN}, {Flag::kApp, &RTCPSender::BuildAPP},
      {Flag::kVbcm, &RTCPSender::BuildVBCM},   {Flag::kRpsi, &RTCPSender::BuildRPSI},
      {Flag::kRemb, &RTCPSender::BuildREMB},   {Flag::kXr, &RTCPSender::BuildXR},
  };
  for (const auto& [flag, builder] : kBuilders) {
    if (flag == type) return builder;
  }
  return nullptr;
}

template <typename Packet>
std::unique_ptr<Packet> RTCPSender::NewPacket() const {
  auto packet = std::make_unique<Packet>();
  packet->sender_ssrc = ssrc_;
  if constexpr (std::is_base_of_v<rtcp::Feedback, Packet>) packet->media_ssrc = remote_ssrc_;
  return packet;
}

void RTCPSender::MoveReportBlocksTo(rtcp::Report& report) {
  for (const auto& [ssrc, block] : report_blocks_) report.AddBlock(block);
  report_blocks_.clear();
}

RTCPSender::PacketPtr RTCPSender::BuildSR(const RtcpContext& context) {
  int32_t clock_khz = config_.audio ? rtp_clock_rates_khz_[last_payload_type_] : kVideoClockKhz;
  if (clock_khz <= 0) clock_khz = kDefaultAudioClockKhz;
  // The RTP time the stream has at the report's NTP instant, on the packets' own time base.
  const uint32_t elapsed_ms = NtpToMs(context.now_ntp) - *last_frame_capture_time_ms_;

  auto report = NewPacket<rtcp::SenderReport>();
  report->info = {.ntp_time = context.now_ntp,
                  .rtp_timestamp = last_rtp_timestamp_ + clock_khz * elapsed_ms,
                  .packet_count = context.state.packets_sent,
                  .octet_count = context.state.media_bytes_sent};
  MoveReportBlocksTo(*report);
  return report;
}

RTCPSender::PacketPtr RTCPSender::BuildRR(const RtcpContext& /*context*/) {
  auto report = NewPacket<rtcp::ReceiverReport>();
  MoveReportBlocksTo(*report);

  // The extended protocol lets the engine carry the blocks instead.
  const EngineSharedState* state = config_.shared_state;
  if (IsExtendedProtocolMode(config_.protocol_mode) && !report->blocks().empty() &&
      Gray().enable_rr_real_sn_private_protocal && state && state->rr_report_callback) {
    state->rr_report_callback(config_.audio ? "audio" : "video", 0, remote_ssrc_, *report);
    return std::make_unique<rtcp::ReceiverReport>();
  }
  return report;
}

RTCPSender::PacketPtr RTCPSender::BuildSDES(const RtcpContext& /*context*/) {
  auto sdes = NewPacket<rtcp::Sdes>();
  sdes->AddCName(ssrc_, cname_);
  for (const auto& [ssrc, cname] : csrc_cnames_) sdes->AddCName(ssrc, cname);
  return sdes;
}

RTCPSender::PacketPtr RTCPSender::BuildBYE(const RtcpContext& /*context*/) {
  auto bye = NewPacket<rtcp::Bye>();
  bye->AssignCsrcs(csrcs_);
  return bye;
}

RTCPSender::PacketPtr RTCPSender::BuildPLI(const RtcpContext& /*context*/) {
  Trace("RTCPSender::PLI");
  TraceCount("RTCP_PLICount", ssrc_, ++packet_type_counter_.pli_packets);
  return NewPacket<rtcp::Pli>();
}

RTCPSender::PacketPtr RTCPSender::BuildNACK(const RtcpContext& context) {
  const EngineSharedState* state = config_.shared_state;
  const bool has_serial = state && state->hwl_nack_sn;
  auto nack = NewPacket<rtcp::Nack>();
  ++nack_serial_;
  if (has_serial) {
    nack->AssignIdsWithExtra(context.nack_list, nack_serial_);
  } else {
    nack->AssignIds(context.nack_list);
  }
  nack_stats_.CountPacket(context.nack_list, packet_type_counter_);

  RQSE_LOG(LS_VERBOSE) << "BuildNACK senderssrc:" << ssrc_ << " remote_ssrc:" << remote_ssrc_
                       << " nacksize:" << context.nack_list.size() << "["
                       << CompactList(context.nack_list) << "] is audio:" << config_.audio
                       << " loss rate:" << (state ? state->twcc_loss_rate.load() : -1)
                       << " up bwe:" << (state ? state->up_bwe.load() : 0)
                       << " hwl_nack_sn:" << has_serial << " this:" << this;
  if (rtc::TraceCategoryEnabled(kRtpTraceCategory)) {
    rtc::TraceAddEvent(rtc::TracePhase::kInstant, kRtpTraceCategory, "RTCPSender::NACK",
                       {{"nacks", CompactList(context.nack_list).c_str()}});
  }
  TraceCount("RTCP_NACKCount", ssrc_, packet_type_counter_.nack_packets);
  return nack;
}

RTCPSender::PacketPtr RTCPSender::BuildFIR(const RtcpContext& /*context*/) {
  auto fir = NewPacket<rtcp::Fir>();
  fir->entries = {{remote_ssrc_, ++fir_sequence_}};
  Trace("RTCPSender::FIR");
  TraceCount("RTCP_FIRCount", ssrc_, ++packet_type_counter_.fir_packets);
  return fir;
}

RTCPSender::PacketPtr RTCPSender::BuildTMMBR(const RtcpContext& context) {
  if (tmmbr_bitrate_ == 0 ||
      !ChangesBoundingSet({ssrc_, tmmbr_bitrate_}, context.state.peer_bounding_set)) {
    return nullptr;
  }
  auto tmmbr = NewPacket<rtcp::Tmmbr>();
  tmmbr->AddItem({remote_ssrc_, tmmbr_bitrate_});
  return tmmbr;
}

RTCPSender::PacketPtr RTCPSender::BuildTMMBN(const RtcpContext& /*context*/) {
  auto tmmbn = NewPacket<rtcp::Tmmbn>();
  for (const rtcp::TmmbItem& item : tmmbn_to_send_) {
    if (item.bitrate_bps != 0) tmmbn->AddItem(item);
  }
  return tmmbn;
}

RTCPSender::PacketPtr RTCPSender::BuildAPP(const RtcpContext& /*context*/) {
  app_.sender_ssrc = ssrc_;
  return std::make_unique<rtcp::App>(app_);
}

RTCPSender::PacketPtr RTCPSender::BuildVBCM(const RtcpContext& context) {
  if (!context.state.send_payload_type) return nullptr;
  const uint64_t value = context.data;
  RQSE_LOG(LS_VERBOSE) << "BuildVBCM string=" << value << ", pt=" << (value >> 48)
                       << ", len=" << (value >> 32 & 0xffff) << ", str=" << (value & 0xffffffff);
  auto vbcm = NewPacket<rtcp::Vbcm>();
  vbcm->SetVbcmString(value);
  return vbcm;
}

RTCPSender::PacketPtr RTCPSender::BuildRPSI(const RtcpContext& context) {
  if (!context.state.send_payload_type) return nullptr;
  auto rpsi = NewPacket<rtcp::Rpsi>();
  rpsi->payload_type = *context.state.send_payload_type;
  const uint64_t id = rpsi->picture_id = context.data;
  RQSE_LOG(LS_VERBOSE) << "ctx.feedback_state_.send_payload_type=" << +rpsi->payload_type;
  RQSE_LOG(LS_VERBOSE) << "BuildRPSI(), pid_id(rtcp_nat_str_)= " << id
                       << ". 1st bit=" << ((id & kRpsiRecoveryRequest) != 0)
                       << ",15bits=" << (id >> 32 & 0x7fff)
                       << ", 16bits(idrnr)=" << RpsiIdrNumber(id)
                       << ", last16bits=" << RpsiFrameNumber(id);
  return rpsi;
}

RTCPSender::PacketPtr RTCPSender::BuildREMB(const RtcpContext& /*context*/) {
  auto remb = NewPacket<rtcp::Remb>();
  remb->media_ssrc = 0;
  remb->bitrate_bps = remb_bitrate_bps_;
  remb->AssignSsrcs(remb_ssrcs_);
  Trace("RTCPSender::REMB");
  return remb;
}

RTCPSender::PacketPtr RTCPSender::BuildXR(const RtcpContext& context) {
  auto reports = NewPacket<rtcp::ExtendedReports>();
  if (!sending_ && xr_send_rrtr_) reports->AssignRrtr(context.now_ntp);
  if (context.state.last_xr_rr) reports->AppendDlrrItem(*context.state.last_xr_rr);
  if (xr_allocation_) reports->AssignTargetBitrate(ToTargets(*xr_allocation_));
  if (xr_voip_metric_) reports->AssignVoipMetric({remote_ssrc_, *xr_voip_metric_});
  xr_allocation_.reset();
  xr_voip_metric_.reset();
  return reports;
}

}  // namespace rtqos
