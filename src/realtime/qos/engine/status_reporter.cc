/*
 * Builds the engine's periodic status from the call, the distributor's estimate and the switches,
 * and writes much the same figures to the log at a limited rate. Report() fills the general part
 * first, then adds one entry per send stream, video before audio. Whether to log is decided once
 * per report and handed down, so the summary and the stream lines appear together. The time of the
 * last log is the only state kept here. Counts cover the time since the last report, so a log line
 * describes the latest report, not the whole interval between two log lines.
 */
#include "realtime/qos/engine/status_reporter.h"

#include <algorithm>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/qos/control/network_verdict.h"

namespace rtqos {
namespace {

// A little short of whole seconds, so that a caller's jitter does not skip a turn.
constexpr int64_t kGoodNetworkLogIntervalMs = 4'950;
constexpr int64_t kPoorNetworkLogIntervalMs = 950;
// The log prints this minus the stream's level, so that a louder stream gets the higher number: a
// level of 30 is logged as 97, and 127 as 0.
constexpr int kSilentAudioLevel = 127;

// The bit sets are copied whole at the time of the report, since UpdateGrayConfig can change them
// between two reports.
void CopySwitches(rqse_status_s& status) {
  const GraySwitches& gray = Gray();
  status.audio = gray.audio;
  status.video = gray.video;
  status.audio_ex = gray.audio_ex;
  status.audio_engine = gray.audio_engine;
  status.video_ex = gray.video_ex;
  status.bbr = gray.bbr;
  status.bbr_ex = gray.bbr_ex;
}

// The loss rate of the feedback and the count of reported packets are not copied: they appear in
// the log summary only, which is why LogSummary takes the call's statistics beside the status.
void CopyCallStats(const Call::Stats& stats, rqse_status_s& status) {
  status.twcc_bwe = stats.send_bandwidth_bps;
  status.max_rtt = stats.max_rtt_ms;
  status.snd_pl = stats.twcc_lost_packets;
  status.snd_ps = stats.twcc_expected_packets;
  status.rcv_plr = stats.received.loss_percent;
  status.rcv_pl = stats.received.lost_packets;
  status.rcv_pr = stats.received.expected_packets;
  status.ab_ms = stats.audio_queue_age_ms;
  status.vb_ms = stats.video_queue_age_ms;
}

}  // namespace

// Keeps references only, so all four objects must outlive the reporter. The engine declares it
// after them, and so destroys it before them.
StatusReporter::StatusReporter(const EngineSharedState& state, Call& call,
                               const ServerReports& reports,
                               const BandwidthDistributor& distributor)
    : state_(state), call_(call), reports_(reports), distributor_(distributor) {}

rqse_status_s StatusReporter::Report() {
  rqse_status_s status;
  CopySwitches(status);
  // The distributor's estimate is a fraction from 0 to 1; the log turns it into percent. The
  // packet counts copied below come from the call's own statistics instead.
  status.loss = distributor_.estimate().loss;
  status.rtt = static_cast<uint16_t>(distributor_.estimate().rtt_ms);
  // On a poor network the pacer's statistics start a new period with ours.
  if (!state_.is_network_ok) call_.transport_controller().pacer().GetStats();
  // Read once and shared by the returned status and the log summary, so that both describe the
  // same period.
  const Call::Stats stats = call_.GetStats();
  CopyCallStats(stats, status);

  // Asking also records the time of the log, so this must be called once per report: a second call
  // straight after would answer no and leave the stream lines out.
  const bool log = IsTimeToLog();
  if (log) LogSummary(status, stats);
  // The number of entries so far becomes the stream's index in the log, so the numbering runs on
  // across both kinds: two videos and an audio stream are logged as V0, V1 and A2.
  for (const auto& [ssrc, video] : call_.video_streams()) {
    status.streams.push_back(ReportOn(*video, status.streams.size(), log));
  }
  if (AudioSendStream* audio = call_.audio_stream()) {
    status.streams.push_back(ReportOn(*audio, status.streams.size(), log));
  }
  return status;
}

// The interval is chosen afresh at each call, so a network that turns poor is logged sooner at
// once. With the last log 2,000 ms ago, the answer is no on a good network and yes on a poor one.
// A refusal leaves the recorded time alone.
bool StatusReporter::IsTimeToLog() {
  const int64_t now_ms = rtc::NowMillis();
  const int64_t interval_ms =
      IsNetworkOk(state_) ? kGoodNetworkLogIntervalMs : kPoorNetworkLogIntervalMs;
  if (now_ms - last_log_ms_ < interval_ms) return false;
  last_log_ms_ = now_ms;
  return true;
}

void StatusReporter::LogSummary(const rqse_status_s& status, const Call::Stats& stats) const {
  const UpstreamInfo& up = reports_.upstream();
  const DownstreamInfo& down = reports_.downstream();
  // Bit rates kept in bit/s are printed in kbit/s. The server's loss counts in 256ths and is
  // turned into percent: 64 is printed as 25. The int{} around a uint8_t keeps the stream from
  // printing it as a character.
  RQSE_LOG(LS_INFO) << "rqse_status [twcc_bwe:" << status.twcc_bwe / 1000
                    << " twcc_loss:" << static_cast<int>(status.loss * 100)
                    << " twcc_rtt:" << status.rtt
                    << " net_bwe:" << distributor_.estimate().bitrate_bps / 1000
                    << " r_rtt:" << up.rtt_ms << " r_los:" << up.loss_rate * 100 / 256
                    << " r_a:" << up.audio_bw_kbps << " r_lrg:" << up.video_bw_large_kbps
                    << " r_sml:" << up.video_bw_small_kbps << " r_sup:" << up.video_bw_super_kbps
                    << " r_scr:" << up.video_bw_screen_kbps << " s_rtt:" << down.sub_rtt
                    << " s_ls:" << int{down.sub_loss_rate} << " s_bw:" << down.sub_total_bw
                    << " snd_pl:" << status.snd_pl << " snd_ps:" << status.snd_ps
                    << " snd_plr:" << int{stats.twcc_loss_rate} << " rcv_pl:" << status.rcv_pl
                    << " rcv_pr:" << status.rcv_pr << " rcv_plr:" << int{status.rcv_plr}
                    << " rcv_pfd:" << stats.received.reported_packets
                    << " max_rtt:" << status.max_rtt << " ab_ms:" << status.ab_ms
                    << " vb_ms:" << status.vb_ms << "]";
}

rqse_stream_status_s StatusReporter::ReportOn(VideoSendStream& stream, size_t index,
                                              bool log) const {
  const VideoDynamicControl::Stats control = stream.dynamic_control().GetStats();
  // Allocations are kept by stream type, not by SSRC, so two streams of one type show the same
  // allocation.
  const bw_alloc_out_t allocation = distributor_.allocation(stream.config().type);
  const VideoSendStream::Stats stats = stream.GetStats(true);
  // Fields not named here, such as the audio ones, keep their zero defaults. The send intervals
  // are raised to 0 before the cast, because a negative value such as -1 would turn into
  // 4,294,967,295.
  const rqse_stream_status_s s{
      .ssrc = stream.config().profile.ssrc,
      .all_bw = stats.rates.total_bps,
      .alc_src_bw = allocation.alloc_media,
      .src_bw = stats.rates.video_bps,
      .pad_bw = stats.rates.padding_bps,
      .retr_bw = stats.rates.nack_bps,
      .nack_ct = stats.packets.nack_packets,
      .rtp_ct = stats.packets.rtp_packets,
      .rtp_ls = stats.packets.retransmitted_packets,
      .enc_ms = static_cast<uint32_t>(control.encode_ms),
      .fec_bw = stats.rates.fec_bps,
      .c_w = control.width,
      .c_h = control.height,
      .o_f = static_cast<uint16_t>(stats.key_frames_sent + stats.delta_frames_sent),
      .sfimax = static_cast<uint32_t>(std::max(stats.send_interval.maximum, 0)),
      .sfimin = static_cast<uint32_t>(std::max(stats.send_interval.minimum, 0)),
  };
  // Only the log line is withheld from a stream with nothing allocated; its entry still goes into
  // the report.
  if (!log || allocation.stream_bps == 0) return s;

  RQSE_LOG(LS_INFO) << "rqse_status [pub V" << index << " ssrc:" << s.ssrc << " c_w:" << s.c_w
                    << " c_h:" << s.c_h << " c_f:" << control.fps << " i_w:" << control.actual_width
                    << " i_h:" << control.actual_height << " i_f:" << stats.frames
                    << " i_raw:" << stats.sent_kbits << " o_f:" << s.o_f
                    << " o_k:" << stats.key_frames_sent << " o_p" << stats.delta_frames_sent
                    << " alc_all_bw:" << allocation.stream_bps / 1000
                    << " alc_src_bw:" << s.alc_src_bw / 1000 << " all_bw:" << s.all_bw / 1000
                    << " src_bw:" << s.src_bw / 1000 << " pad_bw:" << s.pad_bw / 1000
                    << " fec_bw:" << s.fec_bw / 1000 << " retr_bw:" << s.retr_bw / 1000
                    << " rtp_ct:" << s.rtp_ct << " rtp_ls:" << s.rtp_ls
                    << " uni_nack_rtp:" << stats.packets.unique_nack_requests
                    << " nack_rtp_cnt:" << stats.packets.nack_requests
                    << " fec_ct:" << stats.packets.fec_packets
                    << " padding_rtp_cnt:" << stats.packets.padding_packets
                    << " enc_ms:" << s.enc_ms << " sfimax:" << s.sfimax
                    << " ifimax:" << stats.encode_interval.maximum << " nack_ct:" << s.nack_ct
                    << " avg_qp:" << stats.avg_qp << "]";
  return s;
}

// Works like the video overload, but the allocation is that of the audio type, and the redundancy
// count and target bit rate come from the audio control's current result.
rqse_stream_status_s StatusReporter::ReportOn(AudioSendStream& stream, size_t index,
                                              bool log) const {
  const AudioSendStream::Stats stats = stream.GetStats(true);
  const bw_alloc_out_t allocation = distributor_.allocation(StreamType::kAudio);
  const AudioDynamicControl::UpdateResult control = stream.dynamic_control().GetCurrentResult();
  // Encode time is converted from microseconds to whole milliseconds, rounded down: 1,900 us is
  // reported as 1. The video fields stay zero.
  const rqse_stream_status_s s{
      .ssrc = stream.config().profile.ssrc,
      .is_audio = true,
      .all_bw = stats.total_bps,
      .alc_src_bw = allocation.alloc_media,
      .src_bw = stats.media_bps,
      .pad_bw = stats.padding_bps,
      .retr_bw = stats.nack_bps,
      .nack_ct = stats.packets.nack_packets,
      .rtp_ct = stats.packets.rtp_packets,
      .rtp_ls = stats.packets.retransmitted_packets,
      .enc_ms = static_cast<uint32_t>(stats.max_encode_time_us / 1000),
      .red_ct = static_cast<uint32_t>(control.tar_red),
      .audio_level = static_cast<uint8_t>(stats.min_audio_level),
      .updly = static_cast<uint32_t>(stats.uplink_delay_ms),
  };
  if (!log || allocation.stream_bps == 0) return s;

  RQSE_LOG(LS_INFO) << "rqse_status [pub A" << index << " ssrc:" << s.ssrc
                    << " alc_all_bw:" << allocation.stream_bps / 1000
                    << " alc_src_bw:" << s.alc_src_bw / 1000 << " all_bw:" << s.all_bw / 1000
                    << " src_bw:" << s.src_bw / 1000 << " pad_bw:" << s.pad_bw / 1000
                    << " retr_bw:" << s.retr_bw / 1000 << " rtp_ct:" << s.rtp_ct
                    << " rtp_ls:" << s.rtp_ls
                    << " padding_rtp_cnt:" << stats.packets.padding_packets
                    << " enc_ms:" << s.enc_ms << " rnk_l:" << kSilentAudioLevel - s.audio_level
                    << " nack_ct:" << s.nack_ct << " enc_br:" << control.tar_br / 1000
                    << " updly:" << s.updly << " red_ct:" << s.red_ct << "]";
  return s;
}

}  // namespace rtqos
