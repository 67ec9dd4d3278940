#pragma once

#include <cstdint>
#include <string>

#include "realtime/common/relaxed.h"

namespace rtqos {

// The switches as the host's configuration has them. The last eight words are bit sets.
struct rqse_gray_config_t {
  int32_t enable_quality_preference_mode = 0;
  int32_t enable_neteq_optimize = 0;
  int32_t enable_avsync_opt = 0;
  int32_t enable_video_softenc_scc = 0;
  int32_t enable_audio_bw_adpt = 0;
  int32_t enable_audio_arq_lag_opt = 0;
  int32_t enable_video_adapt_nack_rs = 0;
  int32_t enable_bw_alloc_adjust = 0;
  int32_t enable_video_enc_strategy = 0;
  int32_t enable_video_qos_bbr_strategy = 0;
  int32_t enable_video_qos_bbr_strategy_extern = 0;
  int32_t enable_audio_opt_strategy = 0;
  int32_t enable_audio_opt_strategy_extern = 0;
  int32_t audio_engine = 0;
  int32_t push_by_sub_changeable = 0;
  int32_t enable_video_enc_strategy_extern = 0;
};

// The host's three flags that travel with the switches, one byte each from the lowest. All are on
// unless its configuration says otherwise. The engine reads none of them: the two that are also
// switches are on after every update whatever the host says.
inline constexpr uint32_t kGrayFlagNewGcc = 1u << 0;
inline constexpr uint32_t kGrayFlagAudio25k3RedNack = 1u << 8;
inline constexpr uint32_t kGrayFlagGccPadding = 1u << 16;
inline constexpr uint32_t kDefaultGrayFlags =
    kGrayFlagNewGcc | kGrayFlagAudio25k3RedNack | kGrayFlagGccPadding;

// Optional behaviours that the service turns on gradually, with their values before the first
// update. Any thread. Read a switch at each use: it may change at any time.
struct GraySwitches {
  using Switch = Relaxed<int32_t>;  // A switch of one bit is 0 or 1.

  // The bit sets, whole.
  Switch audio;
  Switch audio_ex;
  Switch audio_engine;
  Switch video;
  Switch video_ex;
  Switch bbr;
  Switch bbr_ex;

  // From words of their own.
  Switch enable_neteq_optimize;
  Switch enable_avsync_opt = 1;
  Switch enable_video_softenc_scc;
  Switch enable_audio_bw_adpt = 1;
  Switch enable_audio_arq_lag_opt = 1;
  Switch enable_bw_alloc_adjust = 1;
  Switch enable_push_3stream_;
  Switch enable_down_nack_optimize_;

  // Every update sets these to 1.
  Switch enable_audio_25k_3red_nack;
  Switch enable_gcc_padding;
  Switch use_zorv_congestion_control = 1;
  Switch enable_video_adapt_nack_rs = 1;
  Switch adapt_resolution_framerate = 1;
  Switch enable_bbr = 1;

  // No update touches these.
  Switch enable_audio_delay_peak_opt;
  Switch audio_jitter_peak_effective_period = 2;
  Switch audio_jitter_peak_more_effective_period = 5;
  Switch audio_delay_peak_large_height_active_period = 2;
  Switch enable_audio_delay_peak_max_height_opt;
  Switch enable_audio_packet_buffer_size_200_opt = 1;

  // Fields of `audio`.
  Switch enable_dtx_and_vad = 1;
  Switch dtx_delay_opt_begin_target_level = 2;
  Switch dtx_delay_opt_not_cng_times = 1;
  Switch enable_stream_mode_min_target_level;
  Switch enable_stream_mode_option;
  Switch enable_audio_video_latency_opti = 1;
  Switch enable_red_60ms_packet = 1;
  Switch enable_48khz_32kps_support = 1;
  Switch enable_use_down_info;
  Switch enable_48khz_can_low_bitrate;
  Switch enable_audio_red_use_max_lr_window;
  Switch enable_red_use_max_continual_loss;
  Switch enable_red_rtt_adjust_opt;
  Switch enable_red_loss_use_short_peroid;
  Switch enable_audio_nack_ncopy_param;
  Switch enable_min_red_for_high_quality;
  Switch disable_red_effect_from_downlink;

  // Fields of `audio_ex`.
  Switch audio_delay_commun_mode_auto_adjust_100ms;
  Switch audio_delay_commun_mode_auto_adjust_200ms;
  Switch audio_delay_commun_mode_auto_adjust_400ms;
  Switch audio_delay_commun_mode_auto_adjust_600ms;
  Switch audio_delay_stream_mode_auto_adjust_400ms;
  Switch net_change_mode_param;
  Switch net_change_loss_threshold = 2;
  Switch audio_delay_stream_mode_auto_adjust_600ms;
  Switch audio_delay_stream_mode_auto_adjust_800ms;
  Switch audio_delay_stream_mode_auto_adjust_1200ms;
  Switch enable_audio_delay_auto_adjust_opt;
  Switch enable_audio_play_fast_accelerate;
  Switch enable_audio_nack_arq_large_limit_opt = 1;

  // Fields of `audio_engine`.
  Switch set_codec_internal_cng_zero;
  Switch set_codec_dtx_zero;

  // Fields of `video`.
  Switch enable_video_softenc_ltr;
  Switch enable_video_softenc_tlweights;
  Switch enable_video_parlo_sccopt;
  Switch enable_video_adapt_start_bitrate = 1;
  Switch video_quality_mode;
  Switch enable_video_parlo_camera_maxqp;
  Switch enable_video_min_resolution = 1;
  Switch enable_bwe_loss_base_min_bps;
  Switch disable_fast_bwe;
  Switch qos_optimize_h5 = 1;
  Switch enable_rr_real_sn_private_protocal = 1;
  Switch enable_padding_opt = 1;
  Switch enable_sync_video_delay_to_audio = 1;
  Switch parlo_screen_maxqp;
  Switch enable_content_adaptive_fps = 1;
  Switch min_content_adaptive_fps = 1;

  // Fields of `video_ex`.
  Switch enable_dropframebpsx2_when_net_ok = 1;
  Switch enable_adaptive_num_temp_layer = 1;
  Switch enable_1v1_num_temp_layer;
  Switch enable_hardware_software_switch_level = 1;
  Switch enable_video_320_240_low_resolution = 1;
  Switch enable_video_fast_qp;
  Switch video_camera_maxqp_idx;
  Switch enable_video_birate_perframe_ratio;
  Switch enable_new_bandwidth_allocator;
  Switch softenc_disable_svc;
  Switch enable_padding_opt_mode;
  Switch enable_fix_gop_cache_fast_play_bug;

  // Fields of `bbr`.
  Switch disable_audio_change_to_video_bw_opt;
  Switch disable_video_change_to_video_bw_opt;
  Switch enable_limit_for_bbr_startup = 1;
  Switch enable_out_of_order_bbr_opt = 1;
  Switch downstream_congestion_delay_compensate;
  Switch enable_low_bw_for_min_pacing;
  Switch bbr_network_invalidation_level;
  Switch video_buffer_drop_level;
  Switch video_buffer_clean_level;
  Switch disable_short_peroid_lossrate_for_fec;
  Switch enable_period_ltr_for_large_lossrate;

  // Fields of `bbr_ex`.
  Switch min_rtt_20s_timeout;
  Switch feedback_lost_fast_drain;
  Switch max_min_rtt;
  Switch fast_rtt_param;
  Switch fast_rtt_ext_param;
  Switch feedback_lost_fast_drain_rtt_thre;
  Switch feedback_lost_fast_drain_times;
  Switch feedback_lost_fast_drain_big_rtt_times;
  Switch enable_pace_sender_no_dup;
  Switch enable_pace_sender_drop_t;
  Switch key_and_ltr_clean_param;
  Switch audio_only_factor_param;
  Switch enable_padding_danger_opt;
  Switch big_video_opt_param;
  Switch bwmax_loss_compensate_opt;
};

// The one set of the process.
inline GraySwitches& Gray() {
  static constinit GraySwitches switches;
  return switches;
}

void UpdateGraySwitches(const rqse_gray_config_t& config);
// One line for the log.
std::string PrintGraySwitches();

}  // namespace rtqos
