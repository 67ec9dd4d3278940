/*
 * Ties one RTP module to the shared transport, reports its first frame and packet, and counts its
 * packets by period. The constructor configures the module with sending off and attaches it to the
 * packet router; Start then turns sending on. The module calls back with running totals, which are
 * kept under counts_lock_, and GetPacketCounts subtracts the totals saved at the last restart.
 * Milestones are timed from construction and reach the stat sink once each.
 */
#include "realtime/qos/call/rtp_stream.h"

#include "base/field_trial.h"
#include "base/time_utils.h"
#include "realtime/common/rqse_log.h"
#include "realtime/qos/call/rtp_transport_controller_send.h"

namespace rtqos {
namespace {

using Milestone = network_event_t::Type;

constexpr char kContentTypeTrial[] = "RtMedia-VideoContentTypeExtension";

}  // namespace

// The module receives pointers to the transport, the controller's parts and the engine state, so
// these must outlive it. Fields the caller preset in module_config survive unless they are
// overwritten here.
RtpStream::RtpStream(const SendStreamConfig& config, RtpRtcpModuleConfig module_config)
    : config_(config), start_time_ms_(rtc::NowMillis()) {
  RtpTransportControllerSend& transport = config.transport_controller;
  module_config.audio = config.profile.is_audio;
  module_config.outgoing_transport = &config.transport;
  module_config.transport_feedback_observer = &transport.congestion_controller();
  module_config.packet_type_counter_observer = this;
  module_config.paced_sender = &transport.pacer();
  module_config.transport_sequence_number_allocator = &transport.packet_router();
  module_config.retransmission_rate_limiter =
      transport.congestion_controller().GetRetransmissionRateLimiter();
  module_config.protocol_mode = config.state.protocol_mode;
  module_config.engine_state = &config.state;
  module_ = RtpRtcp::CreateModule(module_config);

  // Sending stays off while the module is set up, until Start().
  module_->SetSendingStatus(false);
  module_->SetSendingMediaStatus(false);
  module_->SetRtcpMode(RtcpMode::kCompound);
  module_->SetSsrc(config.profile.ssrc);
  module_->SetCname(config.profile.cname);
  module_->SetStreamCountersCallback(this);
  RegisterHeaderExtensions();
  // Attached last, so the router does not get a module that lacks its SSRC or extensions.
  transport.packet_router().AttachRtpModule(module_.get());
}

RtpStream::~RtpStream() {
  // Done in the destructor's body, while module_ still exists; the router would otherwise be left
  // with a dangling pointer.
  config_.transport_controller.packet_router().DetachRtpModule(module_.get());
}

// The ids are the server's choice, so a bad one must not be fatal.
void RtpStream::RegisterHeaderExtensions() {
  for (const auto& [uri, id] : config_.profile.extensions) {
    const RtpExtensionType type = StringToRtpExtensionType(uri);
    // Skipped without an error unless the field trial is on.
    if (type == RtpExtensionType::kVideoContentType &&
        !rtmedia::field_trial::IsEnabled(kContentTypeTrial)) {
      continue;
    }
    // An unknown URI is refused before the module is asked. Either refusal is logged, and the loop
    // goes on to the next extension.
    if (type == RtpExtensionType::kNone || module_->RegisterSendRtpHeaderExtension(type, id) != 0) {
      RQSE_LOG(LS_ERROR) << "header extension refused: ssrc " << config_.profile.ssrc << " ext_id "
                         << id << " url " << uri;
    }
  }
}

void RtpStream::Start() {
  module_->SetSendingStatus(true);
  module_->SetSendingMediaStatus(true);
}

// Sets the flag and logs; the module's sending status is untouched.
void RtpStream::SetSuspended(bool suspended) {
  is_suspended_ = suspended;
  RQSE_LOG(LS_INFO) << "SetSuspended is_suspended_ " << suspended
                    << " ,ssrc:" << config_.profile.ssrc << " ,track_id_:" << config_.profile.msid;
}

void RtpStream::ReportFirstFrame() {
  // The exchange returns the old value, so of several threads arriving together just one reports.
  if (first_frame_reported_.exchange(true)) return;
  const bool audio = config_.profile.is_audio;
  const int64_t now_ms = rtc::NowMillis();
  RQSE_LOG(LS_INFO) << "[first_frame] is_first frame " << (audio ? "audio" : "video") << " send "
                    << now_ms << " ssrc " << config_.profile.ssrc;
  // With construction at 10000 and the first frame at 10250, the cost is 250 ms.
  config_.stat_sink.OnMilestone(
      {.ssrc = config_.profile.ssrc,
       .type = audio ? Milestone::kFirstFramePubAudio : Milestone::kFirstFramePubVideo,
       .time_cost_ms = static_cast<int32_t>(now_ms - start_time_ms_)});
}

// Takes the module's own time for the packet, since the callback may run later. It must be on the
// same clock as start_time_ms_ for the cost to mean anything.
void RtpStream::ReportFirstPacket(int64_t time_ms) {
  if (first_packet_reported_.exchange(true)) return;
  const bool audio = config_.profile.is_audio;
  if (audio) {
    RQSE_LOG(LS_INFO) << "[first_frame] is_first packet audio send " << time_ms
                      << " start_ms_=" << start_time_ms_ << " ssrc " << config_.profile.ssrc;
  } else {
    RQSE_LOG(LS_INFO) << "[first_frame] is_first packet video send " << time_ms << " ssrc "
                      << config_.profile.ssrc;
  }
  config_.stat_sink.OnMilestone(
      {.ssrc = config_.profile.ssrc,
       .type = audio ? Milestone::kFirstPacketPubAudio : Milestone::kFirstPacketPubVideo,
       .time_cost_ms = static_cast<int32_t>(time_ms - start_time_ms_)});
}

// A total of 500 against a period start of 380 gives 120. Without a restart, the next call counts
// from 380 again.
RtpStream::PacketCounts RtpStream::GetPacketCounts(bool restart) {
  const std::scoped_lock lock(counts_lock_);
  const PacketCounts counts{
      .rtp_packets = totals_.rtp_packets - period_start_.rtp_packets,
      .retransmitted_packets = totals_.retransmitted_packets - period_start_.retransmitted_packets,
      .fec_packets = totals_.fec_packets - period_start_.fec_packets,
      .padding_packets = totals_.padding_packets - period_start_.padding_packets,
      .nack_packets = totals_.nack_packets - period_start_.nack_packets,
      .nack_requests = totals_.nack_requests - period_start_.nack_requests,
      .unique_nack_requests = totals_.unique_nack_requests - period_start_.unique_nack_requests,
  };
  // Under the same lock as the subtraction, so an update cannot slip in between and be lost to
  // both periods.
  if (restart) period_start_ = totals_;
  return counts;
}

void RtpStream::DataCountersUpdated(const StreamTrafficCounters& counters, uint32_t ssrc) {
  {
    const std::scoped_lock lock(counts_lock_);
    // The counters are running totals, so they are assigned, not added.
    totals_.rtp_packets = counters.transmitted.packets;
    totals_.retransmitted_packets = counters.retransmitted.packets;
    totals_.fec_packets = counters.fec.packets;
    totals_.padding_packets = counters.padding.packets;
    if (!config_.profile.is_audio) {
      RQSE_LOG(LS_VERBOSE) << "video rtp_counter rtp count is " << totals_.rtp_packets
                           << " ssrc = " << ssrc << " last count is " << period_start_.rtp_packets;
    }
  }
  // Called after the lock is released, so the stat sink does not run under counts_lock_. It is
  // reached on each update, and the latch inside lets only the first through.
  ReportFirstPacket(counters.first_packet_time_ms);
}

// The module's RTCP sender reports here too, and it has sent no NACKs.
void RtpStream::CountersUpdated(uint32_t, const RtcpPacketTypeCounter& counter) {
  // Storing such a zero would put the totals below period_start_: with 10 saved there, the next
  // difference would start from 0 - 10.
  if (counter.nack_packets == 0) return;
  const std::scoped_lock lock(counts_lock_);
  totals_.nack_packets = counter.nack_packets;
  totals_.nack_requests = counter.nack_requests;
  totals_.unique_nack_requests = counter.unique_nack_requests;
}

}  // namespace rtqos
