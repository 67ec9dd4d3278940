/*
 * Carries the engine's output to the host along two paths. Packets are handed over on the calling
 * thread, while events, strategies and notices go through Deliver, which posts them to the worker
 * queue or drops them if their callback is not set. A posted task copies its arguments but refers
 * to the callback inside this object, so the adapter must outlive the tasks still queued, whereas
 * the caller's data need not last.
 */
#include "realtime/qos/engine/host_adapter.h"

#include <utility>

#include "base/time_utils.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

// A longer msid is cut: of 130 characters the first 127 are kept.
constexpr size_t kMaxMsidLength = 127;

const char* Describe(network_event_t::Type type) {
  using enum network_event_t::Type;
  switch (type) {
    case kFirstFramePubVideo:
      return "first frame pub video";
    case kFirstPacketPubVideo:
      return "first packet pub video";
    case kFirstPacketPubAudio:
      return "first packet pub audio";
    case kFirstFramePubAudio:
      return "first frame pub audio";
    case kFirstPacketSubVideo:
      return "first packet sub video";
    case kFirstPacketSubVideoKey:
      return "first packet sub video key";
    case kFirstFrameSubVideo:
      return "first frame sub video";
    case kFirstPacketSubAudio:
      return "first packet sub audio";
    case kFirstFrameSubAudio:
      return "first frame sub audio";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new type lacks its text.
  return "";
}

}  // namespace

HostAdapter::HostAdapter(QosCallbacks callbacks, WorkerQueue& worker, Call& call,
                         std::function<void()> redistribute)
    : callbacks_(std::move(callbacks)),
      worker_(worker),
      call_(call),
      redistribute_(std::move(redistribute)) {}

// The call is told first: on a fast path the feedback could otherwise overtake the report.
bool HostAdapter::SendRtp(std::span<const uint8_t> packet, const RtpSendOptions& options) {
  call_.OnSentPacket({.rtp_sequence_number = options.sequence_number,
                      .ssrc = options.ssrc,
                      .packet_id = options.transport_sequence_number,
                      .send_time_ms = rtc::NowMillis()});
  if (callbacks_.send_rtp) callbacks_.send_rtp(packet, options);
  // The result is true even if no callback is set, so it does not tell the caller that the packet
  // has left.
  return true;
}

bool HostAdapter::SendRtcp(std::span<const uint8_t> packet) {
  // An empty packet is dropped, and still counts as sent.
  if (callbacks_.send_rtcp && !packet.empty()) callbacks_.send_rtcp(packet);
  return true;
}

void HostAdapter::OnMilestone(const network_event_t& event) {
  RQSE_LOG(LS_INFO) << "[first_frame] " << Describe(event.type)
                    << " time_cost_ms=" << event.time_cost_ms << " ssrc=" << event.ssrc;
  Deliver(callbacks_.qos_event, event);
}

// The ssrc is not passed on; the host gets the result alone.
void HostAdapter::OnVideoStatusStrategy(uint32_t, const UpdateStatusResult& result) {
  Deliver(callbacks_.video_status_strategy, result);
}

void HostAdapter::OnVideoEventStrategy(uint32_t, const UpdateEventResult& result) {
  Deliver(callbacks_.video_event_strategy, result);
}

void HostAdapter::OnTriggerBWStragtegy(uint32_t ssrc) {
  RQSE_LOG(LS_INFO) << "OnReceivedIntraFrameRequest, ssrc:" << ssrc
                    << ", sub changed and trigger_bw_and_strategy_update()";
  // Queued, not called here, because redistribute_ has to run on the worker queue whichever thread
  // the request came from.
  worker_.Post(redistribute_);
}

void HostAdapter::NotifyScc(std::string_view msid, bool need_ack, uint32_t ssrc) {
  RQSE_LOG(LS_INFO) << "notify callback scc ssrc=" << ssrc << " notify_need_ack=" << need_ack;
  // The same callback serves all three notices, so the host tells them apart by the request it is
  // given. The msid is copied into a string because the view may be gone when the task runs.
  Deliver(callbacks_.notify, ssrc, need_ack,
          ModifyCodecRequest{.msid = std::string(msid.substr(0, kMaxMsidLength)), .scc = 1});
}

void HostAdapter::NotifyRcc(std::string_view msid, bool need_ack, uint32_t ssrc) {
  RQSE_LOG(LS_INFO) << "notify callback rcc ssrc=" << ssrc << " notify_need_ack=" << need_ack;
  Deliver(callbacks_.notify, ssrc, need_ack,
          ModifyCodecRequest{.msid = std::string(msid.substr(0, kMaxMsidLength)), .rcc = 1});
}

void HostAdapter::NotifyRealSn(bool need_ack, uint32_t ssrc, std::span<const RealSnRange> ranges) {
  UpstreamInfo report{{.msg_code = UpstreamInfo::kRealSnReport}};
  // One entry for each range, all with the same ssrc. Without ranges the report is still
  // delivered, with no entries added.
  for (const RealSnRange& range : ranges) {
    report.entries.push_back({.ssrc = ssrc,
                              .begin_real_sn = range.begin,
                              .end_real_sn = range.end,
                              .recv_real_sn_cnt = range.received});
  }
  RQSE_LOG(LS_VERBOSE) << "notify callback real sn ssrc=" << ssrc
                       << " notify_need_ack=" << need_ack;
  Deliver(callbacks_.notify, ssrc, need_ack, report);
}

void HostAdapter::OnAudioStrategy(const rqse_audio_strategy_s& strategy) {
  Deliver(callbacks_.audio_strategy, strategy);
}

// The mode counts from 0, as the distributor has already taken 1 off the setting.
void HostAdapter::OnNetChange(uint32_t mode) { Deliver(callbacks_.net_change, mode); }

}  // namespace rtqos
