// How BBR turns acknowledgements into a bandwidth and a round-trip time.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"

namespace rtqos::bbr {
namespace {

constexpr int64_t kToleratedDownstreamDelayUs = 50'000;
constexpr int64_t kMaxDownstreamGrowthMs = 2000;
// By `downstream_congestion_delay_compensate`.
constexpr int64_t kDownstreamDelayCapsUs[] = {0, kPlusInfinity, 2'000'000, 1'000'000};

constexpr float kJitterMemory = 0.92f;
constexpr double kBandwidthMemory = 0.8;
constexpr int64_t kShortestRateSpanUs = 25'000;
constexpr int64_t kRecentUpdateIntervalMs = 1000;
constexpr int64_t kUnusableRttMs = 2000;
constexpr int64_t kBigRttMs = 1500;
constexpr int64_t kHarmlessRttMs = 500;
constexpr int64_t kHarmlessRttGrowthMs = 200;
constexpr int64_t kLongFeedbackGapMs = 5000;
constexpr int64_t kLongFilterUseMs = 20'000;

constexpr int64_t kSmoothedAboveBps = 200'000;
constexpr int64_t kMaxRateWithoutLimitsBps = 300'000;
constexpr int64_t kMaxCompensatedRateBps = 2'000'000;
constexpr double kMaxRateCompensation = 1.7;

// A switch of 2 to 7 stands for a cap of 0.8 to 1.8 s.
int64_t CapRtt(int64_t rtt_us, int32_t setting) {
  // A setting below 2 leaves the time uncapped.
  return setting >= 2 ? std::min<int64_t>(rtt_us, setting * 200'000 + 400'000) : rtt_us;
}

}  // namespace

void BbrNetworkController::BatchRtts::Add(const AckRateSample& sample) {
  packet_max = std::max(packet_max, sample.current_pkt_rtt);
  packet_min = std::min(packet_min, sample.current_pkt_rtt);
  // An empty sample has zero times, which would win both minimums. Skipping it leaves them
  // infinite, and that is how the caller sees that the batch measured nothing.
  if (sample.rtt == 0 || sample.raw_rtt == 0) return;
  instant = std::min(instant, sample.rtt);
  raw = std::min(raw, sample.raw_rtt);
}

// Queueing on the way back lengthens the round trip, but is no reason to send less.
void BbrNetworkController::UpdateDownstreamRtt(int64_t local_arrival, int64_t remote_arrival) {
  // The two times come from different clocks, so the difference holds an unknown offset. Only its
  // change from one feedback to the next is used, where a constant offset cancels out.
  const int64_t return_delay = local_arrival - remote_arrival;
  const std::optional<int64_t> previous = std::exchange(last_return_delay_, return_delay);
  const int32_t setting = Gray().downstream_congestion_delay_compensate;
  if (!previous || setting == 0) {
    downstream_relative_delay_ = 0;
    return;
  }

  const int64_t previous_min = downstream_min_.GetBest();
  downstream_relative_delay_ += return_delay - *previous;
  downstream_min_.Update(downstream_relative_delay_, UsToMs(local_arrival));
  // The excess over the window's lowest value is taken as the queue: a relative delay of 110 ms
  // over a minimum of 30 ms gives 80 ms, subject to the cap of the setting.
  downstream_congestion_delay_ = std::min(downstream_relative_delay_ - downstream_min_.GetBest(),
                                          kDownstreamDelayCapsUs[setting]);
  RQSE_LOG(LS_VERBOSE) << " UpdateDownstreamRtt local_arrival_time_ms " << UsToMs(local_arrival)
                       << " remote_arrival_time_ms " << UsToMs(remote_arrival) << " diff_delay "
                       << UsToMs(return_delay - *previous) << " downstream_relative_delay_ "
                       << UsToMs(downstream_relative_delay_) << " downstream_congestion_delay_ "
                       << UsToMs(downstream_congestion_delay_);

  // An infinite previous minimum offers nothing to compare with. Later, a rising minimum means
  // that the way back itself has become longer, so the fast minimum moves along: a rise from 20 to
  // 50 ms adds 30 ms. A fall changes nothing.
  if (previous_min != kPlusInfinity) {
    const int64_t growth = downstream_min_.GetBest() - previous_min;
    const int64_t growth_ms = UsToMs(growth);
    if (growth_ms > 0 && growth_ms < kMaxDownstreamGrowthMs) min_rtt_fast_ += growth;
    if (growth_ms > kMaxDownstreamGrowthMs) min_rtt_fast_ += MsToUs(kMaxDownstreamGrowthMs);
    SetFastMinRtt(min_rtt_fast_);
  }
  // Only the part above the tolerance is taken off the samples: a queue of 80 ms deducts 30 ms,
  // one of 40 ms nothing.
  sampler_.SetDownstreamCongestionDelay(
      std::max<int64_t>(downstream_congestion_delay_ - kToleratedDownstreamDelayUs, 0));
}

void BbrNetworkController::SetFastMinRtt(int64_t rtt) {
  min_rtt_fast_ = CapRtt(rtt, Gray().fast_rtt_param);
}

int64_t BbrNetworkController::FastRtt() const {
  // The extended minimum can exceed what was just measured, so the latest round trip is the upper
  // bound.
  return std::min(instant_rtt_, min_rtt_fast_ + rtt_fast_ext_);
}

// Needs at least one result. The steps build on each other: sampling refreshes the rate average
// and the origin maximum, the prediction reads both, and the congestion step judges by the round
// trip stored just before it. A batch without a round trip keeps the earlier ones.
void BbrNetworkController::UpdateBandwidthAndMinRtt(int64_t now, Results received,
                                                    int64_t prior_in_flight) {
  last_received_packet_ = received.back().sent.sequence_number;
  const BatchRtts rtts = SampleAcks(now, received);

  const int64_t spread = rtts.packet_max - std::min(rtts.packet_min, last_valid_sample_.rtt);
  // An average of 20 ms and a spread of 40 ms give 18.4 + 3.2 = 21.6 ms.
  jitter_avg_ = Scale(jitter_avg_, kJitterMemory) + Scale(spread, 1 - kJitterMemory);
  const bool has_rtt = rtts.instant != kPlusInfinity;
  if (has_rtt) {
    instant_rtt_ = rtts.instant;
    ori_rtt_ = rtts.raw;
  }

  PredictFeedbackBandwidth(prior_in_flight);
  UpdateCongestionBandwidth(now, prior_in_flight);
  if (has_rtt) UpdateMinRtt(now, rtts.instant);
}

BbrNetworkController::BatchRtts BbrNetworkController::SampleAcks(int64_t now, Results received) {
  const PacketFeedbackResult& last = received.back();
  const int64_t clock_ms = rtc::NowMillis();
  BatchRtts rtts;
  // The results come in order of arrival. One that arrived after a packet sent later is not lost
  // because that packet has been acknowledged first: this feedback acknowledges it further on.
  std::vector<int64_t> least_to_come(received.size(), kPlusInfinity);
  // For arrivals 5, 7, 6 this gives 6, 6 and infinity. The release after packet 7 then stops at 6
  // instead of 7, and packet 6 is still there when its turn comes.
  for (size_t i = received.size() - 1; i > 0; --i) {
    least_to_come[i - 1] = std::min(least_to_come[i], received[i].sent.sequence_number);
  }
  for (size_t i = 0; i < received.size(); ++i) {
    const PacketFeedbackResult& result = received[i];
    const int64_t number = result.sent.sequence_number;
    // Compared by address, so both have to refer into the received span; a copy would never match.
    const bool is_last = &result == &last;
    const AckRateSample sample = sampler_.NotePacketAcked(
        {now, number, result.receive_time_us, last.receive_time_us, is_last});
    drain_.OnAck({number, sample.current_pkt_rtt, received.size(), feedback_loss_percent_},
                 clock_ms);
    rtts.Add(sample);
    last_sample_is_app_limited_ = sample.is_app_limited;

    // The filters take one rate for each feedback, not one for each packet.
    if (is_last) {
      const int64_t rate = sample.pacing_gain_last_pkt_datarate;
      UpdateFeedbackRateAverage(rate, received);
      // The raw round trip is still that of an earlier batch, as the caller stores the new one
      // after this method returns. The average was refreshed one line above and replaces the
      // sample when that time exceeds 2 s.
      UpdateOriginBandwidth(UsToMs(ori_rtt_) > kUnusableRttMs ? cf_avg_ : rate);
    }
    if (sample.bandwidth != 0) last_valid_sample_ = sample;
    sampler_.ReleaseBefore(std::min(number, least_to_come[i]));
  }
  return rtts;
}

void BbrNetworkController::UpdateFeedbackRateAverage(int64_t sample_rate, Results received) {
  int64_t bytes = 0;
  for (const PacketFeedbackResult& result : received) bytes += result.sent.size;
  const int64_t span = received.back().receive_time_us - received.front().receive_time_us;

  if (cf_avg_ == 0) cf_avg_ = sample_rate;
  // Over a very short span a few packets would show an inflated rate, so the old average stands
  // in. Otherwise an average of 400 kbit/s, a sample of 600 and a span rate of 500 give 240 + 200
  // = 440.
  const int64_t current =
      span > kShortestRateSpanUs ? std::min(sample_rate, RateOf(bytes, span)) : cf_avg_;
  cf_avg_ = std::min(sample_rate, std::max(kMinRateBps, Truncate(cf_avg_ * 0.6f + current * 0.4f)));
  RQSE_LOG(LS_VERBOSE) << " current_feadback_bps " << current << " current_feadback_bps_avg_ "
                       << cf_avg_ << " feedback_recive_diff_time " << UsToMs(span);
}

void BbrNetworkController::UpdateOriginBandwidth(int64_t sample_rate) {
  const int64_t before = MaxBandwidthWithLimits();
  bw_max_origin_.Update(sample_rate, round_trip_count_);
  // Outside probing a higher sample is taken over at once. In other cases it moves a fifth of the
  // way: 1,000 kbit/s and a sample of 500 give 900.
  bw_avg_ = mode_ != Mode::kProbeBw && sample_rate > bw_avg_
                ? sample_rate
                : Truncate(bw_avg_ * kBandwidthMemory + sample_rate * (1 - kBandwidthMemory));

  const int64_t after = MaxBandwidthWithLimits();
  const int64_t now_ms = rtc::NowMillis();
  // The recent filters count updates, not time. Leaving out unchanged values keeps repeats from
  // pushing out the history, while an update after a quiet second lets old values age.
  if (after != before || now_ms - recent_update_time_ms_ > kRecentUpdateIntervalMs ||
      IsStartupLimited()) {
    recent_max_.Update(after, recent_update_count_);
    recent_min_.Update(after, recent_update_count_);
    ++recent_update_count_;
    recent_update_time_ms_ = now_ms;
  }
}

void BbrNetworkController::PredictFeedbackBandwidth(int64_t prior_in_flight) {
  int64_t& predicted = predict_next_feedback_bandwidth_;
  // The prediction climbs to the average but not past the estimate: from 300 kbit/s, with an
  // average of 500 and an estimate of 450, it goes to 450. With more in flight than the window
  // allows, the average is taken as it is.
  if (cf_avg_ > predicted) predicted = std::min(BandwidthEstimate(), cf_avg_);
  predicted = std::min(predicted, BandwidthEstimate());
  if (prior_in_flight > congestion_window_) predicted = cf_avg_;
}

// The filter's time moves only under congestion, so only then can its maximum fall.
void BbrNetworkController::UpdateCongestionBandwidth(int64_t now, int64_t prior_in_flight) {
  c_bw_pushed_ = false;
  congestion_mark_.reset();
  const int64_t rate = InstantBandwidth();
  const int64_t rtt_ms = UsToMs(instant_rtt_);
  // Both limits have to hold. A round trip of 450 ms passes with a fast minimum of 260 ms, but not
  // with one of 240 ms, which makes the growth 210 ms.
  const bool rtt_is_harmless =
      rtt_ms <= kHarmlessRttMs && rtt_ms - UsToMs(min_rtt_fast_) <= kHarmlessRttGrowthMs;

  if (prior_in_flight <= congestion_window_ || rtt_is_harmless) {
    // Without congestion the filter's time stands still. A rate that is no higher than the third
    // best is not entered, and the pushed flag stays false.
    if (bw_max_congest_.GetThirdBest() >= rate) return;
    bw_max_congest_.Update(rate, fb_cnt_);
  } else {
    PushCongestionBandwidth(rate);
    const int extra = Gray().feedback_lost_fast_drain_big_rtt_times;
    if (extra > 0 && rtt_ms > kBigRttMs && MsSinceLastFeedback(now) > kBigRttMs) {
      // Each push moves the filter's time by one, so a setting of 3 ages the old maximum by four
      // steps in this feedback instead of one.
      PushCongestionBandwidth(rate, extra);
      RQSE_LOG(LS_INFO) << " BBRBW rtt big fb too long  cs_rtt_:" << rtt_ms
                        << " last_fb_time_:" << UsToMs(*last_feedback_receive_time_)
                        << " now:" << UsToMs(now) << " c_bw:" << rate << " fb_cnt_:" << fb_cnt_
                        << " max_cong:" << bw_max_congest_.GetBest();
    }
    congestion_mark_ = {UsToMs(now), recv_feedback_count_};
    RQSE_LOG(LS_VERBOSE) << " BBRBW best bw send_pkt_data_in_flight_ UpdateBandwidthAndMinRtt "
                         << " prior_in_flight " << prior_in_flight << " congest_windows "
                         << congestion_window_ << " sample_rtt " << rtt_ms;
  }
  c_bw_ = rate;
  c_bw_pushed_ = true;
}

void BbrNetworkController::PushCongestionBandwidth(int64_t rate, int times) {
  for (int i = 0; i < times; ++i) bw_max_congest_.Update(rate, ++fb_cnt_);
}

void BbrNetworkController::UpdateMinRtt(int64_t now, int64_t sample) {
  const int64_t now_ms = UsToMs(now);
  // Both filters take every sample, whichever is in use, so the long one has its history ready
  // when an outage switches to it.
  min_rtt_10s_.Update(sample, now_ms);
  min_rtt_20s_.Update(sample, now_ms);

  // After an outage the short window would hold nothing but the queue that it left.
  mrtt_20s_f_ = false;
  if (Gray().min_rtt_20s_timeout) {
    if (MsSinceLastFeedback(now) > kLongFeedbackGapMs) long_gap_time_ms_ = now_ms;
    // With a long gap noted at 100,000 ms, the long filter serves up to and including 120,000 ms.
    mrtt_20s_f_ = now_ms - long_gap_time_ms_ <= kLongFilterUseMs;
  }
  rtt_min_ = CapRtt((mrtt_20s_f_ ? min_rtt_20s_ : min_rtt_10s_).GetBest(), Gray().max_min_rtt);
}

int64_t BbrNetworkController::BandwidthEstimate() {
  const int64_t estimate = MaxBandwidthWithLimits();
  // The average is a lower bound in SmoothEstimate, so it has to be held to the allowed rate
  // before that runs. The result is stored as the reference for the next call, which makes every
  // call a step of the smoothing.
  if (constraints_.max_rate_bps) bw_avg_ = std::min(bw_avg_, MaxRateWithLossCompensation());
  return last_estimate_ = estimate > kSmoothedAboveBps ? SmoothEstimate(estimate) : estimate;
}

// While probing, a change counts once the last three updates agree on it. A fall that congestion
// has forced counts at once.
int64_t BbrNetworkController::SmoothEstimate(int64_t estimate) const {
  // Until the filters hold an update they tell nothing: their empty minimum would lift the estimate
  // to plus infinity, their empty maximum take it down to the average. A path that carries more
  // than the owner allows can reach probing within the first second, before they have one.
  if (mode_ != Mode::kProbeBw || recent_update_count_ == 0) return estimate;
  if (estimate > last_estimate_) {
    // With a last estimate of 800 kbit/s, a new one of 1,200 and a recent minimum of 900, the
    // result is 900, unless the average is higher.
    estimate = std::max(last_estimate_, recent_min_.GetBest());
  } else if (bw_max_origin_.GetBest() <= bw_max_congest_.GetBest()) {
    // Reached when the congestion filter is not the tighter limit. A fall from 1,200 to 700 kbit/s
    // with a recent maximum of 1,000 goes to 1,000 for now.
    estimate = std::min(last_estimate_, recent_max_.GetBest());
  } else {
    return estimate;
  }
  return std::max({estimate, bw_avg_, kSmoothedAboveBps});
}

bool BbrNetworkController::IsStartupLimited() const {
  return !is_at_full_bandwidth_ && Gray().enable_limit_for_bbr_startup;
}

int64_t BbrNetworkController::MaxBandwidthWithLimits() {
  int64_t rate = std::min(bw_max_origin_.GetBest(), bw_max_congest_.GetBest());
  if (IsStartupLimited()) rate = std::min(rate, kStartupLimitBps);
  return constraints_.max_rate_bps ? std::min(rate, MaxRateWithLossCompensation()) : rate;
}

// Asking has side effects: the result becomes the sampler's padding rate, and the capped base is
// recorded as the configured maximum. Without a limit from the owner, neither is touched.
int64_t BbrNetworkController::MaxRateWithLossCompensation() {
  if (!constraints_.max_rate_bps) return kMaxRateWithoutLimitsBps;
  const double factor =
      std::clamp(LossCompensation(loss_tracker_.loss_rate_1s()), 1.0, kMaxRateCompensation);
  const int64_t base = CapRateForLargeVideo(*constraints_.max_rate_bps);
  // The ceiling applies to the compensation, not to the base. With a factor of 1.5, a base of
  // 1,000 kbit/s gives 1,500 and one of 1,500 stops at 2,000, while a base of 3,000 stays as it
  // is.
  const int64_t video = std::max(base, std::min(Truncate(base * factor), kMaxCompensatedRateBps));
  const int64_t rate = Truncate(AudioAllowance() + video);
  sampler_.SetPaddingProfileRate(rate);
  return rate;
}

int64_t BbrNetworkController::CapRateForLargeVideo(int64_t rate) {
  const int32_t setting = Gray().big_video_opt_param;
  if (setting > 0 && mode_ == Mode::kProbeBw && !shared_state_->is_pub_stream_have_screen &&
      !shared_state_->is_network_ok) {
    const int64_t least_cap = setting == 1 ? 480'000 : 840'000;
    const float share = setting == 1 ? 0.3f : 0.6f;
    // With setting 1, 2,000 kbit/s falls to about 600, and 1,000 to 480 because of the least cap.
    // A rate of 400 is already below that and stays.
    rate = std::min(rate, std::max(least_cap, Truncate(rate * share)));
  }
  return configured_max_rate_ = rate;
}

float BbrNetworkController::AudioAllowance() const {
  // In audio mode each step of the switch adds half the audio maximum, so a value of 2 doubles it.
  return audio_max_bps_ * (is_audio_mode_ ? 1 + Gray().audio_only_factor_param * 0.5f : 1.0f);
}

}  // namespace rtqos::bbr
