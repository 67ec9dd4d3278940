// The results and records of the echo canceller.

#pragma once

#include <cstddef>

namespace corvyn_apm {

inline constexpr int kAecOk = 0;
inline constexpr int kAecNotInitialized = 12002;
inline constexpr int kAecNullPointer = 12003;
inline constexpr int kAecBadParameter = 12004;
inline constexpr int kAecBadParameterWarning = 12050;  // The frame was processed all the same.

struct AecConfig {
  int nlp_mode = 2;  // An NlpMode.
  // Each 0 or 1.
  int skew_mode = 0;
  int metrics_mode = 0;
  int delay_logging = 1;
};

// In dB; -100 while unknown.
struct AecLevel {
  int instant = 0;
  int average = 0;
  int max = 0;
  int min = 0;
};

struct AecMetricsReport {
  AecLevel total_loss;  // The sum of the next two.
  AecLevel return_loss;
  AecLevel return_loss_enhancement;
  AecLevel linear_attenuation;
  float divergent_fraction = 0;
};

struct AecInfo {
  int delay_index = 0;  // The filter partition that holds most of the echo.
  int echo_state = 0;
  float suppression_gain = 0;
  int mdf_reset_count = 0;
  AecMetricsReport metrics;
  bool metrics_enabled = false;
  bool delay_logging = false;
  bool delay_agnostic = false;
  bool extended_filter = false;
  bool refined_filter = false;
  size_t partitions = 0;
  int divergence_count = 0;
  bool mdf_mode = false;
  int output_peak = 0;  // Of the last complete period of 500 frames.
  int frame_gap = 0;    // Far frames less near frames.
  int free_far_blocks = 0;
  bool start_up_done = false;

  // Filled by Aec only.
  int delay_ms = -1;  // Negative while none has been found.
  bool hard_aec_used = false;
  int leak_ms = 0;      // For how long echo has been heard in the output,
  float leak_rate = 0;  // and that over the time the far end has been active.
};

}  // namespace corvyn_apm
