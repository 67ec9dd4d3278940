/*
 * Turns the host's configuration words into the process-wide switches and prints them as one line.
 * UpdateGraySwitches() first unpacks the bit sets, driven by tables that pair a switch with its
 * bits, then takes over the separate words, and last sets the switches that the host cannot
 * change. An update replaces start values even where a word is 0: enable_limit_for_bbr_startup
 * starts at 1, and a bbr word of 0 turns it off. No lock covers the set as a whole, so during an
 * update another thread may read old and new values side by side.
 */
#include "realtime/common/gray_switches.h"

#include <algorithm>
#include <span>

namespace rtqos {
namespace {

using G = GraySwitches;

// One switch and the bits that feed it, counted from 0 at the lowest. Ranges for the same word
// must not overlap, or two switches would share a bit.
struct BitField {
  G::Switch G::*target;
  int first_bit;
  int bit_count;
};

// Bits 5 to 10 are not listed because UnpackBitSets() converts them itself. A word of 28 has bits
// 2 to 4 set, so dtx_delay_opt_begin_target_level becomes 7 and the other switches of this table
// 0.
constexpr BitField kAudioFields[] = {
    {&G::enable_dtx_and_vad, 0, 1},
    {&G::dtx_delay_opt_begin_target_level, 2, 3},
    {&G::enable_stream_mode_option, 11, 1},
    {&G::enable_audio_video_latency_opti, 13, 1},
    {&G::enable_red_60ms_packet, 18, 1},
    {&G::enable_48khz_32kps_support, 19, 1},
    {&G::enable_use_down_info, 20, 1},
    {&G::enable_48khz_can_low_bitrate, 21, 1},
    {&G::enable_audio_red_use_max_lr_window, 22, 2},
    {&G::enable_red_use_max_continual_loss, 24, 1},
    {&G::enable_red_rtt_adjust_opt, 25, 1},
    {&G::enable_red_loss_use_short_peroid, 26, 1},
    {&G::enable_audio_nack_ncopy_param, 27, 2},
    {&G::enable_min_red_for_high_quality, 29, 1},
    {&G::disable_red_effect_from_downlink, 30, 1},
};

// The fields fill bits 0 to 30 without a gap, so none can grow without moving its neighbours. They
// are not in order of delay: the two net_change fields sit between the 400 ms and 600 ms stream
// fields. The word 65544, or 65536 + 8, gives audio_delay_commun_mode_auto_adjust_200ms 1 and
// net_change_mode_param 2.
constexpr BitField kAudioExFields[] = {
    {&G::audio_delay_commun_mode_auto_adjust_100ms, 0, 3},
    {&G::audio_delay_commun_mode_auto_adjust_200ms, 3, 3},
    {&G::audio_delay_commun_mode_auto_adjust_400ms, 6, 3},
    {&G::audio_delay_commun_mode_auto_adjust_600ms, 9, 3},
    {&G::audio_delay_stream_mode_auto_adjust_400ms, 12, 3},
    {&G::net_change_mode_param, 15, 2},
    {&G::net_change_loss_threshold, 17, 2},
    {&G::audio_delay_stream_mode_auto_adjust_600ms, 19, 3},
    {&G::audio_delay_stream_mode_auto_adjust_800ms, 22, 3},
    {&G::audio_delay_stream_mode_auto_adjust_1200ms, 25, 3},
    {&G::enable_audio_delay_auto_adjust_opt, 28, 1},
    {&G::enable_audio_play_fast_accelerate, 29, 1},
    {&G::enable_audio_nack_arq_large_limit_opt, 30, 1},
};

// A word of 2 sets set_codec_dtx_zero alone, and 3 sets both.
constexpr BitField kAudioEngineFields[] = {
    {&G::set_codec_internal_cng_zero, 0, 1},
    {&G::set_codec_dtx_zero, 1, 1},
};

// Bits 7 and 8 are left to UnpackBitSets(), for video_quality_mode. The fields here are all one
// bit wide, so min_content_adaptive_fps is 0 or 1, not a number of frames.
constexpr BitField kVideoFields[] = {
    {&G::enable_video_softenc_ltr, 0, 1},
    {&G::enable_video_softenc_tlweights, 1, 1},
    {&G::enable_video_parlo_sccopt, 5, 1},
    {&G::enable_video_adapt_start_bitrate, 6, 1},
    {&G::enable_video_parlo_camera_maxqp, 9, 1},
    {&G::enable_video_min_resolution, 11, 1},
    {&G::enable_bwe_loss_base_min_bps, 13, 1},
    {&G::disable_fast_bwe, 15, 1},
    {&G::qos_optimize_h5, 16, 1},
    {&G::enable_rr_real_sn_private_protocal, 21, 1},
    {&G::enable_padding_opt, 25, 1},
    {&G::enable_sync_video_delay_to_audio, 26, 1},
    {&G::parlo_screen_maxqp, 28, 1},
    {&G::enable_content_adaptive_fps, 29, 1},
    {&G::min_content_adaptive_fps, 30, 1},
};

// Bits 14 and 15 are left to UnpackBitSets(). Despite their prefix,
// enable_video_birate_perframe_ratio runs from 0 to 7 and enable_padding_opt_mode from 0 to 3, so
// comparing them with 1 would miss the higher values.
constexpr BitField kVideoExFields[] = {
    {&G::enable_dropframebpsx2_when_net_ok, 10, 1},
    {&G::enable_adaptive_num_temp_layer, 11, 1},
    {&G::enable_1v1_num_temp_layer, 12, 1},
    {&G::enable_video_320_240_low_resolution, 16, 1},
    {&G::enable_video_fast_qp, 18, 1},
    {&G::video_camera_maxqp_idx, 21, 2},
    {&G::enable_video_birate_perframe_ratio, 23, 3},
    {&G::enable_new_bandwidth_allocator, 26, 1},
    {&G::softenc_disable_svc, 27, 1},
    {&G::enable_padding_opt_mode, 28, 2},
    {&G::enable_fix_gop_cache_fast_play_bug, 30, 1},
};

// The fields of two bits run from 0 to 3. With the word 0x3000, which is bits 12 and 13,
// video_buffer_drop_level is 3 and the other switches of this table are 0.
constexpr BitField kBbrFields[] = {
    {&G::disable_audio_change_to_video_bw_opt, 2, 1},
    {&G::disable_video_change_to_video_bw_opt, 3, 1},
    {&G::enable_limit_for_bbr_startup, 4, 1},
    {&G::enable_out_of_order_bbr_opt, 5, 1},
    {&G::downstream_congestion_delay_compensate, 6, 2},
    {&G::enable_low_bw_for_min_pacing, 8, 1},
    {&G::bbr_network_invalidation_level, 10, 2},
    {&G::video_buffer_drop_level, 12, 2},
    {&G::video_buffer_clean_level, 14, 2},
    {&G::disable_short_peroid_lossrate_for_fec, 16, 1},
    {&G::enable_period_ltr_for_large_lossrate, 17, 1},
};

// Bits 0 to 29 are all taken. A word of 44 has bits 2, 3 and 5 set: max_min_rtt reads 3 from bits
// 2 to 4, and fast_rtt_param reads 1 from bits 5 to 7.
constexpr BitField kBbrExFields[] = {
    {&G::min_rtt_20s_timeout, 0, 1},
    {&G::feedback_lost_fast_drain, 1, 1},
    {&G::max_min_rtt, 2, 3},
    {&G::fast_rtt_param, 5, 3},
    {&G::fast_rtt_ext_param, 8, 3},
    {&G::feedback_lost_fast_drain_rtt_thre, 11, 3},
    {&G::feedback_lost_fast_drain_times, 14, 2},
    {&G::feedback_lost_fast_drain_big_rtt_times, 16, 3},
    {&G::enable_pace_sender_no_dup, 19, 1},
    {&G::enable_pace_sender_drop_t, 20, 1},
    {&G::key_and_ltr_clean_param, 21, 3},
    {&G::audio_only_factor_param, 24, 2},
    {&G::enable_padding_danger_opt, 26, 1},
    {&G::big_video_opt_param, 27, 2},
    {&G::bwmax_loss_compensate_opt, 29, 1},
};

struct PrintedSwitch {
  const char* name;
  G::Switch G::*value;
  const char* separator;
};

// Makes the label from the member's own name, so the two cannot differ; renaming a switch also
// renames it in the log.
#define PRINTED(name, separator) \
  { #name, &G::name, separator }
// The line follows this order, whole words first. enable_video_fast_qp,
// bbr_network_invalidation_level, video_buffer_drop_level and video_buffer_clean_level have no
// entry, but can be worked out from the printed video_ex and bbr words.
constexpr PrintedSwitch kPrintedSwitches[] = {
    PRINTED(audio, " "),
    PRINTED(audio_ex, " "),
    PRINTED(audio_engine, " "),
    PRINTED(video, " "),
    PRINTED(video_ex, " "),
    PRINTED(bbr, " "),
    PRINTED(bbr_ex, " "),
    PRINTED(enable_bw_alloc_adjust, ": "),
    PRINTED(enable_audio_25k_3red_nack, ": "),
    PRINTED(enable_audio_arq_lag_opt, ": "),
    PRINTED(enable_audio_bw_adpt, ": "),
    PRINTED(enable_neteq_optimize, ": "),
    PRINTED(enable_gcc_padding, ": "),
    PRINTED(use_zorv_congestion_control, ": "),
    PRINTED(enable_video_adapt_nack_rs, ": "),
    PRINTED(enable_video_softenc_scc, " = "),
    PRINTED(enable_avsync_opt, ": "),
    PRINTED(enable_audio_delay_peak_opt, ": "),
    PRINTED(audio_jitter_peak_effective_period, ": "),
    PRINTED(audio_jitter_peak_more_effective_period, ": "),
    PRINTED(audio_delay_peak_large_height_active_period, ": "),
    PRINTED(enable_audio_delay_peak_max_height_opt, ": "),
    PRINTED(enable_audio_packet_buffer_size_200_opt, ": "),
    PRINTED(enable_audio_nack_arq_large_limit_opt, ": "),
    PRINTED(enable_dtx_and_vad, ": "),
    PRINTED(enable_red_60ms_packet, ": "),
    PRINTED(dtx_delay_opt_begin_target_level, ": "),
    PRINTED(dtx_delay_opt_not_cng_times, ": "),
    PRINTED(enable_audio_video_latency_opti, ": "),
    PRINTED(enable_stream_mode_min_target_level, ": "),
    PRINTED(enable_stream_mode_option, ": "),
    PRINTED(enable_48khz_32kps_support, ": "),
    PRINTED(enable_use_down_info, ": "),
    PRINTED(enable_48khz_can_low_bitrate, ": "),
    PRINTED(enable_audio_red_use_max_lr_window, ": "),
    PRINTED(enable_red_use_max_continual_loss, ": "),
    PRINTED(enable_red_rtt_adjust_opt, ": "),
    PRINTED(enable_red_loss_use_short_peroid, ":"),
    PRINTED(enable_audio_nack_ncopy_param, ":"),
    PRINTED(enable_min_red_for_high_quality, ":"),
    PRINTED(disable_red_effect_from_downlink, ": "),
    PRINTED(net_change_mode_param, ":"),
    PRINTED(net_change_loss_threshold, ":"),
    PRINTED(set_codec_internal_cng_zero, ":"),
    PRINTED(set_codec_dtx_zero, ":"),
    PRINTED(enable_audio_play_fast_accelerate, ":"),
    PRINTED(enable_audio_delay_auto_adjust_opt, ":"),
    PRINTED(audio_delay_commun_mode_auto_adjust_100ms, ":"),
    PRINTED(audio_delay_commun_mode_auto_adjust_200ms, ":"),
    PRINTED(audio_delay_commun_mode_auto_adjust_400ms, ":"),
    PRINTED(audio_delay_commun_mode_auto_adjust_600ms, ":"),
    PRINTED(audio_delay_stream_mode_auto_adjust_400ms, ":"),
    PRINTED(audio_delay_stream_mode_auto_adjust_600ms, ":"),
    PRINTED(audio_delay_stream_mode_auto_adjust_800ms, ":"),
    PRINTED(audio_delay_stream_mode_auto_adjust_1200ms, ":"),
    PRINTED(enable_video_softenc_ltr, ": "),
    PRINTED(enable_video_softenc_tlweights, ": "),
    PRINTED(enable_video_parlo_sccopt, ": "),
    PRINTED(enable_video_adapt_start_bitrate, ": "),
    PRINTED(enable_video_parlo_camera_maxqp, " "),
    PRINTED(video_camera_maxqp_idx, " "),
    PRINTED(enable_video_birate_perframe_ratio, " "),
    PRINTED(disable_fast_bwe, " "),
    PRINTED(enable_video_min_resolution, " "),
    PRINTED(adapt_resolution_framerate, " "),
    PRINTED(video_quality_mode, " "),
    PRINTED(enable_bwe_loss_base_min_bps, " "),
    PRINTED(qos_optimize_h5, " "),
    PRINTED(enable_rr_real_sn_private_protocal, " "),
    PRINTED(enable_padding_opt, " "),
    PRINTED(enable_sync_video_delay_to_audio, " "),
    PRINTED(enable_content_adaptive_fps, " "),
    PRINTED(min_content_adaptive_fps, " "),
    PRINTED(parlo_screen_maxqp, " "),
    PRINTED(enable_bbr, " "),
    PRINTED(disable_audio_change_to_video_bw_opt, " "),
    PRINTED(disable_video_change_to_video_bw_opt, " "),
    PRINTED(enable_limit_for_bbr_startup, " "),
    PRINTED(enable_out_of_order_bbr_opt, " "),
    PRINTED(downstream_congestion_delay_compensate, " "),
    PRINTED(enable_low_bw_for_min_pacing, " "),
    PRINTED(disable_short_peroid_lossrate_for_fec, " "),
    PRINTED(enable_period_ltr_for_large_lossrate, " "),
    PRINTED(enable_1v1_num_temp_layer, " = "),
    PRINTED(enable_adaptive_num_temp_layer, " "),
    PRINTED(softenc_disable_svc, " "),
    PRINTED(enable_fix_gop_cache_fast_play_bug, " "),
    PRINTED(enable_dropframebpsx2_when_net_ok, " "),
    PRINTED(enable_hardware_software_switch_level, " "),
    PRINTED(enable_video_320_240_low_resolution, " "),
    PRINTED(enable_new_bandwidth_allocator, " "),
    PRINTED(enable_padding_opt_mode, " "),
    PRINTED(min_rtt_20s_timeout, " "),
    PRINTED(feedback_lost_fast_drain, " "),
    PRINTED(max_min_rtt, " "),
    PRINTED(fast_rtt_param, " "),
    PRINTED(fast_rtt_ext_param, " "),
    PRINTED(feedback_lost_fast_drain_rtt_thre, " "),
    PRINTED(feedback_lost_fast_drain_times, " "),
    PRINTED(feedback_lost_fast_drain_big_rtt_times, " "),
    PRINTED(enable_pace_sender_no_dup, " "),
    PRINTED(enable_pace_sender_drop_t, " "),
    PRINTED(key_and_ltr_clean_param, " "),
    PRINTED(audio_only_factor_param, " "),
    PRINTED(enable_padding_danger_opt, " "),
    PRINTED(big_video_opt_param, " "),
    PRINTED(bwmax_loss_compensate_opt, " "),
    PRINTED(enable_down_nack_optimize_, " "),
    PRINTED(enable_push_3stream_, " "),
};
#undef PRINTED

// Shifts the field down to bit 0 and masks off what lies above: for bit 4 of 48, 48 >> 4 is 3, and
// 3 & 1 is 1. The mask also removes the sign bits that the shift copies into a negative word.
// bit_count must stay below 31, or computing the mask overflows.
constexpr int32_t Bits(int32_t word, int first_bit, int bit_count) {
  return (word >> first_bit) & ((1 << bit_count) - 1);
}

// Keeps the word as it came, then spreads its fields. These go straight to Gray(), so `whole` has
// to belong to that same set.
void Unpack(int32_t word, G::Switch& whole, std::span<const BitField> fields) {
  whole = word;
  for (const BitField& field : fields) {
    Gray().*field.target = Bits(word, field.first_bit, field.bit_count);
  }
}

// Each word must be paired with its own table; a mismatch would still compile. The conversions at
// the end read the stored words back from `gray`, so they have to follow the Unpack() calls.
// dtx_delay_opt_not_cng_times is capped: a raw 3 stays 3, a raw 6 becomes 4.
void UnpackBitSets(const rqse_gray_config_t& config, GraySwitches& gray) {
  Unpack(config.enable_audio_opt_strategy, gray.audio, kAudioFields);
  Unpack(config.enable_audio_opt_strategy_extern, gray.audio_ex, kAudioExFields);
  Unpack(config.audio_engine, gray.audio_engine, kAudioEngineFields);
  Unpack(config.enable_video_enc_strategy, gray.video, kVideoFields);
  Unpack(config.enable_video_enc_strategy_extern, gray.video_ex, kVideoExFields);
  Unpack(config.enable_video_qos_bbr_strategy, gray.bbr, kBbrFields);
  Unpack(config.enable_video_qos_bbr_strategy_extern, gray.bbr_ex, kBbrExFields);

  // The fields that are not taken as they stand.
  gray.dtx_delay_opt_not_cng_times = std::min(Bits(gray.audio, 5, 3), 4);
  // A raw 0 to 7 counts steps of 6400: 3 gives 19200, and the largest value is 44800.
  gray.enable_stream_mode_min_target_level = Bits(gray.audio, 8, 3) * 6400;
  // Raw 0 and 1 both give mode 0, 2 gives 1 and 3 gives 2.
  gray.video_quality_mode = std::max(Bits(gray.video, 7, 2) - 1, 0);
  // The possible results are 0, 8192, 16384 and 24576.
  gray.enable_hardware_software_switch_level = Bits(gray.video_ex, 14, 2) * 8192;
}

}  // namespace

void UpdateGraySwitches(const rqse_gray_config_t& config) {
  GraySwitches& gray = Gray();
  UnpackBitSets(config, gray);

  // Copied whole, so it can hold values other than 0 and 1.
  gray.enable_neteq_optimize = config.enable_neteq_optimize;
  gray.enable_avsync_opt = config.enable_avsync_opt > 0;
  // Only the lowest eight bits count: 256 gives 0 and 257 gives 1.
  gray.enable_video_softenc_scc = Bits(config.enable_video_softenc_scc, 0, 8) != 0;
  gray.enable_audio_bw_adpt = config.enable_audio_bw_adpt;
  gray.enable_audio_arq_lag_opt = config.enable_audio_arq_lag_opt;
  gray.enable_bw_alloc_adjust = config.enable_bw_alloc_adjust;
  // Two switches share this word: 16 sets this one, 32 the next, 48 both.
  gray.enable_push_3stream_ = Bits(config.push_by_sub_changeable, 4, 1);
  gray.enable_down_nack_optimize_ = Bits(config.push_by_sub_changeable, 5, 1);

  // From here on the config has no say, not even through its own enable_video_adapt_nack_rs.
  gray.enable_audio_25k_3red_nack = 1;
  gray.enable_gcc_padding = 1;
  gray.use_zorv_congestion_control = 1;
  gray.enable_video_adapt_nack_rs = 1;
  gray.adapt_resolution_framerate = 1;
  gray.enable_bbr = 1;
}

// Each entry adds a space, its label, its separator and its value, so the line itself begins with
// a space. Converted switches show their final value: a raw 3 in
// enable_stream_mode_min_target_level prints as 19200.
std::string PrintGraySwitches() {
  std::string text;
  for (const PrintedSwitch& printed : kPrintedSwitches) {
    text.append(" ").append(printed.name).append(printed.separator);
    text += std::to_string((Gray().*printed.value).load());
  }
  return text;
}

}  // namespace rtqos
