/*
 * Measures the send rate over a sliding half second and compares it with the latest estimate, to
 * mark since when the sender has used too little of it. The settings are fixed at construction;
 * after that each sent packet updates the rate and may open or close the region.
 */
#include "realtime/pacing/alr_detector.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/field_trial.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kRateWindowMs = 500;

}  // namespace

std::optional<AlrExperimentSettings> ParseAlrExperimentSettings() {
  // The scan stops after the fourth number, so a suffix such as "_Dogfood" does no harm.
  const std::string group = rtmedia::field_trial::FindFullName("RtMedia-ProbingScreenshareBwe");
  AlrExperimentSettings settings;
  // All four numbers must parse; an empty or partial group gives nothing, so half-filled settings
  // never get out.
  if (std::sscanf(group.c_str(), "%f-%" SCNd64 "-%d-%d", &settings.pacing_factor,
                  &settings.max_queue_length_ms, &settings.start_usage_percent,
                  &settings.end_usage_percent) != 4) {
    return std::nullopt;
  }
  RQSE_LOG(LS_INFO) << "Using screenshare ALR experiment settings: pacing factor: "
                    << settings.pacing_factor
                    << ", max pacer queue length: " << settings.max_queue_length_ms
                    << ", ALR start usage percent: " << settings.start_usage_percent
                    << ", ALR end usage percent: " << settings.end_usage_percent;
  return settings;
}

AlrDetector::AlrDetector()
    : settings_(ParseAlrExperimentSettings().value_or(AlrExperimentSettings{})),
      send_rate_(kRateWindowMs, rtc::RateStatistics::kBpsScale) {}

void AlrDetector::OnSent(size_t bytes, int64_t now_ms) {
  send_rate_.Update(bytes, now_ms);
  const std::optional<uint32_t> rate_bps = send_rate_.Rate(now_ms);
  // Without a rate, or with no estimate to divide by, the region stays as it is.
  if (!rate_bps || estimate_bps_ == 0) return;

  const int64_t usage_percent = int64_t{*rate_bps} * 100 / estimate_bps_;
  // With the defaults and an estimate of 1,000,000 bps, 590,000 opens a region, 650,000 changes
  // nothing and 710,000 closes it.
  if (usage_percent < settings_.start_usage_percent && !region_start_ms_) {
    region_start_ms_ = now_ms;
  } else if (usage_percent > settings_.end_usage_percent) {
    region_start_ms_.reset();
  }
}

}  // namespace rtqos
