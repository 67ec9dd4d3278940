#include "realtime/rtp/backlog_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int kTopLayer = 2;
constexpr int kScreenUpperLayersLimitMs = 500;
// These two grow with the drop level.
constexpr int kTopLayerLimitMs = 250;
constexpr int kUpperLayersLimitMs = 350;

constexpr int kScreenCleanLimitMs = 5000;
constexpr int64_t kMinDropReportIntervalMs = 500;

// By `key_and_ltr_clean_param`, where 0 is off.
constexpr std::array kKeyFrameCleanLimitsMs = {0, 100, 200, 300, 400, 600, 800, 1000};
constexpr int kScreenLimitFactor = 3;

// By `video_buffer_clean_level`: the base, raised a step a level, up to the top.
constexpr int kVideoCleanBaseLimitMs = 1000;
constexpr int kVideoCleanStepMs = 500;
constexpr int kVideoCleanTopLimitMs = 3000;
constexpr int kMaxDropScale = 4;

int VideoCleanLimitMs() {
  return std::clamp(kVideoCleanBaseLimitMs + kVideoCleanStepMs * Gray().video_buffer_clean_level,
                    kVideoCleanBaseLimitMs, kVideoCleanTopLimitMs);
}

}  // namespace

std::optional<int> LowestLayerToDrop(const EngineSharedState& state, bool is_screen) {
  if (is_screen) {
    if (state.screen_queue_level_ms > kScreenUpperLayersLimitMs) return 1;
  } else if (!state.is_network_ok) {
    const int scale = std::clamp(Gray().video_buffer_drop_level + 1, 1, kMaxDropScale);
    if (state.pacer_queue_level_ms > kUpperLayersLimitMs * scale) return 1;
    if (state.pacer_len_ms > kTopLayerLimitMs * scale) return kTopLayer;
  }
  return std::nullopt;
}

BacklogRules::BacklogRules(const rtmedia::Clock* clock, const EngineSharedState& state,
                           RtpPacketSender& pacer, bool audio, bool screen)
    : clock_(clock),
      state_(state),
      pacer_(pacer),
      audio_(audio),
      screen_(screen),
      last_drop_report_ms_(clock->NowMs()) {}

std::optional<int64_t> BacklogRules::drop_video_frame_if_need() {
  const int limit_ms = VideoCleanLimitMs();
  const bool asks_pacer = Gray().enable_low_bw_for_min_pacing;
  if (state_.screen_queue_level_ms > kScreenCleanLimitMs ||
      (state_.pacer_queue_level_ms > limit_ms &&
       (!asks_pacer || pacer_.VideoQueueTimeMs() > limit_ms))) {
    pacer_.CleanPacedAllVideoBuffer();
    if (asks_pacer) {
      RQSE_LOG(LS_INFO)
          << " #audio_first CleanPacedAllVideoBuffer Becase  VideoBufferTime big than 1000ms ";
    }
  }

  const int64_t deleted_ms = pacer_.GetLastQueueDeleteTimeMs();
  const std::lock_guard lock(lock_);
  const int64_t previous_ms = last_pacesend_queue_delete_time_.value_or(deleted_ms);
  last_pacesend_queue_delete_time_ = std::max(previous_ms, deleted_ms);
  if (deleted_ms <= previous_ms) return std::nullopt;

  const int64_t now_ms = clock_->NowMs();
  pacer_dropped_video_ = now_ms - last_drop_report_ms_ > kMinDropReportIntervalMs;
  if (pacer_dropped_video_) last_drop_report_ms_ = now_ms;
  RQSE_LOG(LS_VERBOSE) << " drop_video_frame_if_need  last_pacesend_queue_delete_time_"
                       << previous_ms << " current_pacesend_queue_delete_time " << deleted_ms
                       << " audio_configured_ " << audio_ << " screen_configured_ " << screen_
                       << " handle " << this;
  return deleted_ms;
}

void BacklogRules::DropPacedTemporalLayers(bool is_screen) {
  const std::optional<int> lowest = LowestLayerToDrop(state_, is_screen);
  if (!lowest) return;
  if (is_screen) {
    pacer_.RequestTemporalLayerDrop(is_screen, *lowest);
    RQSE_LOG(LS_INFO) << "rtp sender drop pace sender screen t1 and t2 frame  screen_buffer_ms"
                      << state_.screen_queue_level_ms;
  } else {
    DropLayersDownTo(*lowest, is_screen);
    RQSE_LOG(LS_INFO) << "rtp sender drop pace sender video " << (lowest == 1 ? "t1 t2" : "t2 ")
                      << " Video_buffer_ms" << state_.pacer_queue_level_ms;
  }
}

void BacklogRules::CleanPacedBuffers(bool is_screen) {
  const int level =
      std::clamp<int>(Gray().key_and_ltr_clean_param, 0, kKeyFrameCleanLimitsMs.size() - 1);
  const int limit_ms = kKeyFrameCleanLimitsMs[level] * (is_screen ? kScreenLimitFactor : 1);
  const int backlog_ms = is_screen ? state_.screen_queue_level_ms : state_.pacer_queue_level_ms;
  if (level == 0 || backlog_ms <= limit_ms) return;
  RQSE_LOG(LS_INFO) << " #audio_first "
                    << (is_screen ? "CleanPacedAllSceenBuffer Becase  screenBufferTime"
                                  : "CleanPacedAllVideoBuffer Becase  VideoBufferTime")
                    << " big buffer_pacing_ms:" << backlog_ms << " the:" << limit_ms
                    << " buffer_ms:"
                    << (is_screen ? pacer_.ScreenQueueTimeMs() : pacer_.VideoQueueTimeMs());
  DropLayersDownTo(0, is_screen);
}

void BacklogRules::DropLayersDownTo(int lowest, bool is_screen) {
  for (int tid = kTopLayer; tid >= lowest; --tid) pacer_.RequestTemporalLayerDrop(is_screen, tid);
}

bool BacklogRules::TakePacerDroppedVideo() {
  const std::lock_guard lock(lock_);
  return std::exchange(pacer_dropped_video_, false);
}

}  // namespace rtqos
