// What the RTCP receiver tells its owner and its observers once a compound is parsed.

#include <algorithm>
#include <utility>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/common/transport_feedback_observer.h"
#include "realtime/rtcp/rtcp_receiver.h"
#include "realtime/rtcp/tmmbr_bounding_set.h"

namespace rtqos {
namespace {

constexpr int64_t kLtrLogIntervalMs = 2000;
constexpr uint16_t kUnknownNumber = 0xffff;

// Above the first loss retransmission cannot keep up at all; above the second, not once the round
// trip is long.
constexpr int kHeavyLossPercent = 44;
constexpr int kModerateLossPercent = 11;
constexpr int kLongRttMs = 400;

// Whether so much is lost that retransmission alone will not keep the picture whole.
bool NeedsPeriodicRecovery(int loss_percent, int rtt_ms) {
  // Both tests are strict: a loss of 45 is enough at any round trip and 12 is enough at 401 ms,
  // but 44 at 400 ms is not.
  return loss_percent > kHeavyLossPercent ||
         (loss_percent > kModerateLossPercent && rtt_ms > kLongRttMs);
}

}  // namespace

// The order matters in two places. A TMMBR limit goes out before a REMB, so when a compound brings
// both, the bandwidth observer hears the REMB last. The LTR log comes at the end, so its counts
// include the requests made by the calls before it.
void RTCPReceiver::DispatchCallbacks(const ReceivedInfo& info) {
  if (config_.packet_type_counter_observer) {
    config_.packet_type_counter_observer->CountersUpdated(info.local_ssrc, info.counter);
  }
  if (info.tmmbr) UpdateTmmbrLimit();
  if (info.report_requested && !config_.receiver_only) config_.owner->RequestSendReport();
  if (!info.nack_ids.empty()) AnswerNack(info);
  if (config_.intra_frame_observer) ForwardEncoderRequests(info);
  if (config_.bandwidth_observer) ForwardBandwidthReports(info);
  if (info.has_report) config_.owner->OnReceivedReportBlocks(info.blocks);
  if (config_.transport_feedback_observer && info.feedback) {
    config_.transport_feedback_observer->OnTransportFeedback(*info.feedback);
  }
  if (config_.allocation_observer && info.allocation) {
    config_.allocation_observer->OnAllocation(*info.allocation);
  }
  ForwardStatistics(info);
  RecoverPeriodicallyUnderLoss(info);
  LogLtrStatistics(info);
}

void RTCPReceiver::UpdateTmmbrLimit() {
  std::vector<rtcp::TmmbItem> set = FindTmmbrBoundingSet(CollectTmmbrCandidates());
  // The limit has to be read before the set is moved to the owner below. It has 64 bits, and the
  // observer is told only if it fits in 32: 4294967295 is passed on, 4294967296 is not. The owner
  // gets the set in either case.
  const uint64_t limit_bps = TmmbrSetMinBitrate(set);
  if (config_.bandwidth_observer && std::in_range<uint32_t>(limit_bps)) {
    config_.bandwidth_observer->OnEstimatedBitrate(limit_bps);
  }
  config_.owner->SetTmmbn(std::move(set));
}

void RTCPReceiver::AnswerNack(const ReceivedInfo& info) {
  for (const uint16_t id : info.nack_ids) {
    RQSE_LOG(LS_VERBOSE) << "#arq_request Incoming NACK detail  sn " << id;
  }
  config_.owner->OnReceivedNack(info.nack_ids);
  // The owner already has this NACK when it is asked about the timeout. Both Request helpers
  // dereference the observer, so this test must come before them.
  if (!config_.intra_frame_observer || !config_.owner->IsNackResponseTimedOut()) return;

  if (ltr_recovery_enabled) {
    RequestLtrRecovery(info);
    RQSE_LOG(LS_VERBOSE) << "#audio_first nack_res_time_out_force LTR recovery, local_ssrc="
                         << info.local_ssrc << ", idr_nr=" << info.idr_nr;
    // A software encoder is done after the LTR request. For a hardware encoder the key frame
    // request follows as well, so both counters go up for one NACK.
    if (!config_.owner->IsHardwareEncoder()) return;
    RQSE_LOG(LS_VERBOSE)
        << "hardware encoder does not support ltr recovery request, convert to FIR!";
  } else {
    RQSE_LOG(LS_VERBOSE) << "#audio_first  nack_res_time_out_force_key_frame handle " << this;
  }
  RequestKeyFrameInsteadOfLtr(info, /*from_nack=*/true);
}

void RTCPReceiver::ForwardEncoderRequests(const ReceivedInfo& info) {
  RtcpIntraFrameObserver& observer = *config_.intra_frame_observer;
  const uint32_t ssrc = info.local_ssrc;
  std::string summary;
  // A compound with both PLI and FIR causes one request, logged as PLI.
  if (info.pli || info.fir) {
    const std::string kind = info.pli ? "PLI" : "FIR";
    RQSE_LOG(LS_VERBOSE) << "Incoming " << kind << " from SSRC=" << ssrc;
    observer.OnReceivedIntraFrameRequest(ssrc, /*from_nack=*/false);
    summary += ", Incoming::" + kind + ".";
  }
  if (info.rpsi_picture_id) {
    RQSE_LOG(LS_VERBOSE) << "Incoming RPSI from SSRC=" << ssrc;
    observer.OnReceivedRPSI(ssrc, *info.rpsi_picture_id, /*self_initiated=*/false);
  }
  // The recovery request is a bit inside the picture id, and value_or(0) makes a missing id fail
  // the test. The id has already gone to the observer above, so with a hardware encoder the key
  // frame request comes in addition to it.
  if (info.rpsi_picture_id.value_or(0) & kRpsiRecoveryRequest) {
    RQSE_LOG(LS_VERBOSE) << "Incoming RPSI rquest from SSRC=" << ssrc;
    summary += " Incoming RPSI rquest.";
    if (config_.owner->IsHardwareEncoder()) {
      RQSE_LOG(LS_VERBOSE)
          << "hardware encoder does not support ltr recovery request, convert to FIR local_ssrc="
          << ssrc;
      RequestKeyFrameInsteadOfLtr(info, /*from_nack=*/false);
      summary += " (hw encoder) ltr rq convert to FIR.";
    }
  }
  if (info.vbcm_value) {
    RQSE_LOG(LS_VERBOSE) << "Incoming VBCM from SSRC=" << ssrc;
    if (info.vbcm_stop_3stream) {
      RQSE_LOG(LS_VERBOSE) << "sdp3stream recv sfu notify stop 3stream local_ssrc=" << ssrc;
      summary += " recv sfu notify stop 3stream.";
    } else {
      observer.OnReceivedVBCM(ssrc, *info.vbcm_value);
    }
  }
  if (!summary.empty()) RQSE_LOG(LS_INFO) << "f_req ssrc:" << ssrc << summary;
}

void RTCPReceiver::ForwardBandwidthReports(const ReceivedInfo& info) {
  if (info.remb_bps) {
    RQSE_LOG(LS_VERBOSE) << "Incoming REMB: " << *info.remb_bps;
    config_.bandwidth_observer->OnEstimatedBitrate(*info.remb_bps);
  }
  if (info.has_report) {
    config_.bandwidth_observer->OnReportBlocks(info.blocks, info.rtt_ms, config_.clock->NowMs());
  }
}

void RTCPReceiver::ForwardStatistics(const ReceivedInfo& info) {
  // The lock is held through the observer calls, not just while the pointer is read. A
  // receiver-only module still passes on names, but no report blocks.
  const CriticalSectionScope lock(feedbacks_lock_);
  if (!statistics_observer_) return;
  for (const auto& [ssrc, cname] : info.cnames) statistics_observer_->CnameChanged(cname, ssrc);
  if (config_.receiver_only) return;
  for (const ReportBlockData& block : info.blocks) {
    statistics_observer_->StatisticsUpdated(
        {static_cast<uint8_t>(block.fraction_lost), block.cumulative_lost, block.extended_high_seq,
         block.jitter},
        block.source_ssrc);
  }
}

void RTCPReceiver::RecoverPeriodicallyUnderLoss(const ReceivedInfo& info) {
  // No timer is involved: one recovery request is made for each compound that arrives while the
  // conditions hold.
  const EngineSharedState* state = config_.shared_state;
  if (!ltr_recovery_enabled || !Gray().enable_period_ltr_for_large_lossrate ||
      !config_.intra_frame_observer || !state || state->limit_resends_enabled) {
    return;
  }
  const int rtt_ms = state->twcc_rtt;
  const int uplink_loss = state->twcc_loss_rate;
  const int average_loss = state->down_up_loss_avg_q100;
  // The worse of the two figures counts. With 10 uplink, 50 average and a round trip of 100 ms,
  // the loss is 50 and recovery is requested. A round trip or uplink loss of -1 means no request,
  // while an average of -1 simply loses to the uplink figure.
  const int loss = std::max(uplink_loss, average_loss);
  if (rtt_ms == -1 || uplink_loss == -1 || !NeedsPeriodicRecovery(loss, rtt_ms)) return;
  RequestLtrRecovery(info);
  RQSE_LOG(LS_VERBOSE) << "period LTR recovery, local_ssrc=" << info.local_ssrc
                       << ", idr_nr=" << info.idr_nr << ", last_cor_fn=" << info.last_cor_fn
                       << ", g_twcc_rtt=" << rtt_ms << ", g_twcc_loss_rate=" << uplink_loss
                       << ", g_download_and_up_loss_avg_Q100=" << average_loss
                       << ", loss_rate_tmp=" << loss;
}

void RTCPReceiver::RequestLtrRecovery(const ReceivedInfo& info) {
  // Besides the request flag, the id packs idr_nr above a frame number in its low 32 bits: an
  // idr_nr of 5 gives 0x00050001, an unknown one 0xffffffff. Widening to 64 bits comes before the
  // shift, since 0xffff shifted by 16 does not fit in a 32-bit int.
  const uint16_t frame_number = info.idr_nr == kUnknownNumber ? kUnknownNumber : 1;
  config_.intra_frame_observer->OnReceivedRPSI(
      info.local_ssrc, kRpsiRecoveryRequest | uint64_t{info.idr_nr} << 16 | frame_number,
      /*self_initiated=*/true);
  const std::lock_guard lock(main_lock_);
  ++ltr_by_no_rpsi_cnts_;
}

void RTCPReceiver::RequestKeyFrameInsteadOfLtr(const ReceivedInfo& info, bool from_nack) {
  config_.intra_frame_observer->OnReceivedIntraFrameRequest(info.local_ssrc, from_nack);
  const std::lock_guard lock(main_lock_);
  ++iframe_by_ltr_cnts_;
}

void RTCPReceiver::LogLtrStatistics(const ReceivedInfo& info) {
  const std::lock_guard lock(main_lock_);
  if (ltr_by_no_rpsi_cnts_ == 0 && iframe_by_ltr_cnts_ == 0) return;
  const int64_t now_ms = config_.clock->NowMs();
  // Counts are kept until more than 2000 ms have passed since the last line, and then both restart
  // at zero. After a line at 10000, 12000 is too early and 12001 logs.
  if (now_ms - last_ltr_log_ms_ <= kLtrLogIntervalMs) return;
  RQSE_LOG(LS_INFO) << "rtcp_f_rq:: ssrc=" << info.local_ssrc << ", idr_nr=" << info.idr_nr
                    << ", ltr_by_no_rpsi_cnts=" << ltr_by_no_rpsi_cnts_
                    << ", iframe_by_ltr_cnts=" << iframe_by_ltr_cnts_;
  last_ltr_log_ms_ = now_ms;
  ltr_by_no_rpsi_cnts_ = 0;
  iframe_by_ltr_cnts_ = 0;
}

}  // namespace rtqos
