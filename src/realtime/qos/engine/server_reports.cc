/*
 * Takes in the server's reports and turns them into verdicts and figures that the rest of the
 * engine reads from the shared state. An upstream report is judged once per video type from the
 * very first one, but its figures and its arrival time are stored only after the settling time, so
 * until then it does not make the upstream data fresh. Downstream reports are judged and stored at
 * once. Details of single streams are kept by ssrc and age separately from the report that brought
 * them.
 */
#include "realtime/qos/engine/server_reports.h"

#include "base/time_utils.h"
#include "base/url_mask.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kSettlingTimeMs = 4'000;  // The first reports of a push are not believed.
constexpr int64_t kFreshForMs = 4'000;
constexpr int64_t kStreamTimeoutMs = 5'000;
constexpr uint32_t kLogEvery = 10;

constexpr int64_t kUnchecked = 0;
constexpr int64_t kMaxGoodLoss = 10;  // Out of 255.
constexpr int64_t kMaxGoodDownlinkRttMs = 600;

// Rounds down: 10 gives 3 and 255 gives 100. The product is computed as int, so it cannot overflow
// the byte.
int Percent(uint8_t loss) { return loss * 100 / 255; }

void LogStream(const char* heading, const StreamInfo& s) {
  RQSE_LOG(LS_VERBOSE) << heading << " msid " << s.msid << " stream_type_level "
                       << int{s.stream_type_level} << " ssrc " << s.ssrc << " alloc_bw "
                       << s.alloc_bw << " actual_bW " << s.actual_bw << " status_code "
                       << int{s.status_code} << " sub_num_native " << s.sub_num_native
                       << " sub_num_h5 " << s.sub_num_h5 << " sub_num_mcu " << int{s.sub_num_mcu}
                       << " real_loss " << int{s.real_loss} << " fps " << int{s.fps}
                       << " expand_rate " << int{s.expand_rate} << " begin_real_sn "
                       << s.begin_real_sn << " end_real_sn " << s.end_real_sn
                       << " recv_real_sn_cnt " << s.recv_real_sn_cnt;
}

}  // namespace

// The last number of each remote entry is the bandwidth wanted in kbps until SetWantedBitrate
// replaces it. The remote paths are not judged by round trip, the downlink not by bandwidth.
ServerReports::ServerReports(EngineSharedState& state)
    : state_(state),
      remote_health_{{StreamType::kSmall, {"remote_small", kUnchecked, kMaxGoodLoss, 100}},
                     {StreamType::kLarge, {"remote_large", kUnchecked, kMaxGoodLoss, 500}},
                     {StreamType::kSuper, {"remote_super", kUnchecked, kMaxGoodLoss, 800}},
                     {StreamType::kScreen, {"remote_screen", kUnchecked, kMaxGoodLoss, 500}}},
      downlink_health_("local_downlink", kMaxGoodDownlinkRttMs, kMaxGoodLoss, kUnchecked) {}

void ServerReports::SetWantedBitrate(StreamType type, uint32_t bitrate_bps) {
  // A type without an entry, such as audio, is ignored. The division rounds down, so 1,250,999
  // bit/s sets 1250 kbps, and anything below 1000 bit/s sets 0, which turns the check off.
  if (const auto found = remote_health_.find(type); found != remote_health_.end()) {
    found->second.SetBandwidthThreshold(bitrate_bps / 1000);
  }
}

bool ServerReports::IsUpstreamFresh() const {
  const int64_t reported_ms = state_.remote_report_time_ms;
  // A time of 0 means that no report has been accepted yet; it is tested separately so that it is
  // not taken for a real time. At exactly 4 s a report is already stale.
  return reported_ms != 0 && rtc::NowMillis() - reported_ms < kFreshForMs;
}

void ServerReports::OnUpstreamInfoNotify(const UpstreamInfo& info) {
  // Kept apart from the processing so that the filters also see the reports that are dropped
  // during the settling time.
  JudgeRemotePaths(info);
  ProcessUpstreamInfo(info);
}

void ServerReports::JudgeRemotePaths(const UpstreamInfo& info) {
  const auto judge = [&](StreamType type, uint16_t kbps) {
    // The four types share one round trip and one loss and differ only in bandwidth. The at()
    // throws for a missing key, so each type judged here needs its entry in the constructor.
    return remote_health_.at(type).IsNetworkOK(info.rtt_ms, info.loss_rate, kbps);
  };
  state_.small_ok = judge(StreamType::kSmall, info.video_bw_small_kbps);
  state_.large_ok = judge(StreamType::kLarge, info.video_bw_large_kbps);
  state_.super_ok = judge(StreamType::kSuper, info.video_bw_super_kbps);
  state_.screen_ok = judge(StreamType::kScreen, info.video_bw_screen_kbps);
}

void ServerReports::ProcessUpstreamInfo(const UpstreamInfo& info) {
  const int64_t now_ms = rtc::NowMillis();
  if (first_recv_time_ms_ == 0) first_recv_time_ms_ = now_ms;
  // Counted from the first report: if that came at 1000 ms, one at 4999 is dropped and one at 5000
  // is accepted.
  if (now_ms - first_recv_time_ms_ < kSettlingTimeMs) return;

  upstream_ = info;
  // The entries are kept in streams_ instead, where each has its own arrival time.
  upstream_.entries.clear();
  UpdateStreams(info.entries, now_ms);
  state_.remote_rtt_ms = info.rtt_ms;
  state_.remote_loss = info.loss_rate;
  state_.remote_report_time_ms = now_ms;

  // The count is compared before it goes up, so the first accepted report is logged, then the
  // eleventh and so on.
  if (upstream_count_++ % kLogEvery != 0) return;
  for (const auto& [ssrc, stream] : streams_) LogStream("ProcessUpstreamInfo:", stream.info);
  RQSE_LOG(LS_VERBOSE) << "ProcessUpstreamInfo: rtt_ms " << info.rtt_ms << " loss_rate "
                       << int{info.loss_rate} << " audio_bw_kbps " << info.audio_bw_kbps
                       << " video_bw_large_kbps " << info.video_bw_large_kbps
                       << " video_bw_small_kbps " << info.video_bw_small_kbps
                       << " video_bw_super_kbps " << info.video_bw_super_kbps
                       << " video_bw_screen_kbps " << info.video_bw_screen_kbps << " consumer_id "
                       << info.consumer_id << " msg_code " << int{info.msg_code}
                       << " first_recv_time_ms " << first_recv_time_ms_ << " last_recv_time_ms "
                       << now_ms;
}

void ServerReports::UpdateStreams(const std::vector<StreamInfo>& entries, int64_t now_ms) {
  // Streams expire only when a report comes in, as nothing else runs this. One that is absent from
  // a report stays until it has been silent for 5 s.
  std::erase_if(streams_, [now_ms](const auto& entry) {
    return now_ms - entry.second.last_recv_time_ms >= kStreamTimeoutMs;
  });
  for (const StreamInfo& entry : entries) {
    // An ssrc of 0 identifies no stream. If one appears twice in a report, the later entry
    // replaces the earlier.
    if (entry.ssrc != 0) streams_[entry.ssrc] = {entry, now_ms};
  }
}

void ServerReports::ProcessDownstreamInfo(const DownstreamInfo& info) {
  // There is no settling time here. With the bandwidth unchecked, a round trip above 600 ms or a
  // loss above 10 makes the downlink bad.
  state_.downlink_ok =
      downlink_health_.IsNetworkOK(info.sub_rtt, info.sub_loss_rate, info.sub_total_bw);
  downstream_ = info;
  downstream_.pub_entries.clear();
  downstream_.sub_entries.clear();

  if (downstream_count_++ % kLogEvery != 0) return;
  for (const StreamInfo& entry : info.sub_entries) {
    // Only entries with a status code other than 0 are logged.
    if (entry.status_code != 0) LogStream("ProcessDownstreamInfo:", entry);
  }
  // The entry counts are read from the report itself, since the lists in the stored copy have just
  // been emptied.
  RQSE_LOG(LS_VERBOSE) << "ProcessDownstreamInfo: msg_code " << int{info.msg_code} << " url "
                       << rtc::MaskPushUrl(info.url) << " pub_rtt " << info.pub_rtt
                       << " pub_loss_rate " << Percent(info.pub_loss_rate) << " pub_total_bw "
                       << info.pub_total_bw << " pub_entry_count " << info.pub_entries.size()
                       << " sub_rtt " << info.sub_rtt << " sub_loss_rate "
                       << Percent(info.sub_loss_rate) << " sub_total_bw " << info.sub_total_bw
                       << " sub_entry_count " << info.sub_entries.size();
}

}  // namespace rtqos
