/*
 * Decides whether a path is good enough by the worst values of a recent window, not by the latest
 * report alone. Each call first feeds its three figures into the filters and then compares the
 * filtered values with the thresholds, so a verdict depends on the calls before it.
 */
#include "realtime/qos/engine/network_health.h"

#include <utility>

#include "base/time_utils.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kBandwidthWindowMs = 3'000;
constexpr int64_t kRttAndLossWindowMs = 10'000;
constexpr double kSufficientBandwidthShare = 0.9;

// A threshold of 0 or less passes everything, and a value equal to the threshold is still good.
bool IsWithin(int64_t threshold, int32_t value) { return threshold <= 0 || value <= threshold; }

}  // namespace

CalulateNetWorkIsOK::CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold_ms,
                                         int64_t loss_threshold, int64_t bandwidth_threshold_kbps)
    : track_id_(std::move(track_id)),
      rtt_threshold_ms_(rtt_threshold_ms),
      loss_threshold_(loss_threshold),
      bandwidth_threshold_kbps_(bandwidth_threshold_kbps),
      bandwidth_kbps_(kBandwidthWindowMs, 0, rtc::NowMillis()),
      rtt_ms_(kRttAndLossWindowMs, 0, rtc::NowMillis()),
      loss_(kRttAndLossWindowMs, 0, rtc::NowMillis()) {}

// The samples already gathered are kept, and the next report is judged by the new threshold.
void CalulateNetWorkIsOK::SetBandwidthThreshold(int64_t kbps) {
  bandwidth_threshold_kbps_ = kbps;
  RQSE_LOG(LS_INFO) << "calc_net::set bw_th " << kbps << " track_id " << track_id_;
}

bool CalulateNetWorkIsOK::IsNetworkOK(int32_t rtt_ms, int32_t loss, int32_t bandwidth_kbps) {
  const int64_t now_ms = rtc::NowMillis();
  bandwidth_kbps_.Update(bandwidth_kbps, now_ms);
  rtt_ms_.Update(rtt_ms, now_ms);
  loss_.Update(loss, now_ms);

  // The worst case is the minimum for bandwidth but the maximum for the round trip, so one bad
  // report counts until its window has passed.
  const int32_t min_bandwidth_kbps = bandwidth_kbps_.GetBest();
  const int32_t max_rtt_ms = rtt_ms_.GetBest();
  // The youngest estimate, so that a single spike is forgiven after a quarter of the window.
  const int32_t max_loss = loss_.GetThirdBest();
  // A tenth below the threshold is tolerated: with 500 kbps wanted, 450 passes and 449 does not.
  const double sufficient_kbps = bandwidth_threshold_kbps_ * kSufficientBandwidthShare;

  // If the latest bandwidth is unknown the bandwidth check is skipped, and the other two decide.
  const bool starved = bandwidth_kbps > 0 && min_bandwidth_kbps < sufficient_kbps;
  const bool ok =
      !starved && IsWithin(rtt_threshold_ms_, max_rtt_ms) && IsWithin(loss_threshold_, max_loss);
  RQSE_LOG(LS_VERBOSE) << "IsNetworkOK: ret " << ok << " max_bd " << min_bandwidth_kbps
                       << " max_rtt " << max_rtt_ms << " max_loss " << max_loss << " track_id "
                       << track_id_ << " k_rtt_threshold_ " << rtt_threshold_ms_
                       << " k_loss_threshold_ " << loss_threshold_ << " k_bandwidth_threshold_ "
                       << sufficient_kbps << " in:bandwidth " << bandwidth_kbps << " in:rtt_ms "
                       << rtt_ms << " in:loss " << loss;
  return ok;
}

}  // namespace rtqos
