/*
 * Stores the arrival times of numbered packets and, once the interval has passed, turns those not
 * yet reported into transport feedback. An arriving packet drives this: RecordArrival() stores it,
 * then SendFeedbackIfDue() calls FillFeedbackPacket() until nothing is left to report. The window
 * start divides reported from unreported numbers and must be set before sending. These steps share
 * one state, which Reset() replaces as a whole.
 */
#include "realtime/rtp/remote_estimator_proxy.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/checks.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

// Arrival times are multiplied by 1000 for the feedback packet; a larger one would overflow 64
// bits there.
constexpr int64_t kMaxArrivalTimeMs = std::numeric_limits<int64_t>::max() / 1000;
constexpr int64_t kMaxSequenceGap = 32767;
constexpr int64_t kKeepReportedMs = 500;
constexpr int64_t kDuplicateLogIntervalMs = 10'000;

constexpr double kFeedbackShare = 0.05;
constexpr double kFeedbackPacketBits = 68 * 8;
constexpr double kMinIntervalMs = 50;
constexpr double kMaxIntervalMs = 250;

}  // namespace

RemoteEstimatorProxy::RemoteEstimatorProxy(const rtmedia::Clock* clock,
                                           FeedbackSender feedback_sender)
    : clock_(clock), feedback_sender_(std::move(feedback_sender)) {}

void RemoteEstimatorProxy::OnIncomingPacket(int64_t arrival_time_ms, size_t /*payload_size*/,
                                            const RtpHeaderRecord& header) {
  if (!header.transport_sequence_number) {
    RQSE_LOG(LS_WARNING) << "RemoteEstimatorProxy: Incoming packet is missing the transport "
                            "sequence number extension!";
    return;
  }
  const CriticalSectionScope lock(lock_);
  const int64_t now_ms = clock_->NowMs();
  state_.media_ssrc = header.ssrc;
  if (RecordArrival(*header.transport_sequence_number, arrival_time_ms, now_ms)) {
    SendFeedbackIfDue(now_ms);
  }
}

bool RemoteEstimatorProxy::RecordArrival(uint16_t sequence_number, int64_t arrival_time_ms,
                                         int64_t now_ms) {
  if (arrival_time_ms < 0 || arrival_time_ms > kMaxArrivalTimeMs) {
    RQSE_LOG(LS_WARNING) << "Arrival time out of bounds: " << arrival_time_ms;
    return false;
  }
  // Unwrapped numbers keep the map in order across the 16-bit wrap: 0 after 65535 sorts last, not
  // first.
  const int64_t seq = state_.unwrapper.Unwrap(sequence_number);
  const int64_t window_start = state_.window_start_seq.value_or(seq);
  if (seq > window_start + kMaxSequenceGap) {
    RQSE_LOG(LS_WARNING) << "Skipping seq: " << sequence_number
                         << " for big seq gap, window_start_seq_: " << window_start
                         << ", unwrap seq=" << seq;
    // Takes lock_ again while OnIncomingPacket() holds it, so the lock must be re-entrant. The
    // packet that revealed the gap is dropped too.
    Reset();
    return false;
  }
  if (state_.arrivals_ms.lower_bound(window_start) == state_.arrivals_ms.end()) {
    PurgeReported(seq, arrival_time_ms);
  }
  // A late packet pulls the window back, and the next feedback repeats the stored arrivals from
  // there: with the window at 110, a late 105 moves it to 105.
  state_.window_start_seq = std::min(window_start, seq);

  if (now_ms - state_.last_duplicate_log_ms > kDuplicateLogIntervalMs &&
      state_.duplicate_count > 0) {
    RQSE_LOG(LS_WARNING) << "skip repeat rep_twcc_seq_cnts: " << state_.duplicate_count;
    state_.last_duplicate_log_ms = now_ms;
    state_.duplicate_count = 0;
  }
  if (!state_.arrivals_ms.emplace(seq, arrival_time_ms).second) {
    ++state_.duplicate_count;
    return false;
  }
  state_.counts.max_seq = std::max(state_.counts.max_seq, seq);
  ++state_.counts.received;
  return true;
}

// Erases from the lowest number up, until an entry is at or above `seq` or arrived less than 500
// ms before it. What stays lets RecordArrival() recognise repeated numbers.
void RemoteEstimatorProxy::PurgeReported(int64_t seq, int64_t arrival_time_ms) {
  auto& arrivals = state_.arrivals_ms;
  arrivals.erase(arrivals.begin(), std::ranges::find_if(arrivals, [&](const auto& entry) {
                   return entry.first >= seq || arrival_time_ms - entry.second < kKeepReportedMs;
                 }));
}

void RemoteEstimatorProxy::SendFeedbackIfDue(int64_t now_ms) {
  // The first call only starts the clock, so feedback waits for a full interval.
  if (!state_.last_process_time_ms) state_.last_process_time_ms = now_ms;
  const int64_t elapsed_ms = now_ms - *state_.last_process_time_ms;
  if (elapsed_ms < state_.feedback_interval_ms) return;
  // The window has moved on before the sender runs, so this loop does not repeat a failed send; it
  // only leaves it out of the reported count.
  for (rtcp::TransportFeedback packet; FillFeedbackPacket(packet); packet = {}) {
    if (feedback_sender_(packet)) state_.counts.reported += packet.status_count();
    RQSE_LOG(LS_VERBOSE) << "twccinter :" << elapsed_ms
                         << " InterV: " << state_.feedback_interval_ms
                         << " cnt: " << packet.status_count() << " this: " << this;
  }
  state_.last_process_time_ms = now_ms;
}

bool RemoteEstimatorProxy::FillFeedbackPacket(rtcp::TransportFeedback& packet) {
  const auto end = state_.arrivals_ms.end();
  auto it = state_.arrivals_ms.lower_bound(*state_.window_start_seq);
  if (it == end) return false;
  packet.media_ssrc = state_.media_ssrc;
  // The first packet must lie within half the number range of the one before the base.
  const int64_t base = std::max(*state_.window_start_seq, it->first - (kMaxSequenceGap - 1));
  packet.SetBaseFields(base, it->second * 1000);
  packet.SetFeedbackCount(state_.feedback_packet_count++);
  // If AddPacket() refuses an arrival, the next feedback packet begins with it.
  for (; it != end && packet.AddPacket(it->first, it->second * 1000); ++it) {
    state_.window_start_seq = it->first + 1;
  }
  // Without an arrival the window would not move, and the caller's loop would not end.
  NEXO_CHECK(!packet.ReceivedPacketList().empty());
  return true;
}

void RemoteEstimatorProxy::Reset() {
  const CriticalSectionScope lock(lock_);
  state_ = {};
}

int64_t RemoteEstimatorProxy::TimeToNextProcess() {
  const CriticalSectionScope lock(lock_);
  if (!state_.last_process_time_ms) return 0;
  return std::max<int64_t>(
      0, *state_.last_process_time_ms + state_.feedback_interval_ms - clock_->NowMs());
}

// Spaces 544-bit feedback packets to fill 5% of the bitrate: 100000 bps gives 108.8 ms, rounded to
// 109. From 217600 bps up it stays at 50 ms, from 43520 bps down at 250 ms. Reset() restores the
// default interval.
void RemoteEstimatorProxy::RetuneFeedbackInterval(int32_t bitrate_bps, int32_t protocol_mode) {
  if (!IsExtendedProtocolMode(protocol_mode)) return;
  const double interval_ms =
      1000 * kFeedbackPacketBits / (std::max(bitrate_bps, 1) * kFeedbackShare);
  const CriticalSectionScope lock(lock_);
  state_.feedback_interval_ms =
      static_cast<int64_t>(std::clamp(interval_ms, kMinIntervalMs, kMaxIntervalMs) + 0.5);
  RQSE_LOG(LS_VERBOSE) << "twccinter bitchg:" << state_.feedback_interval_ms << " this: " << this;
}

// Each call sets the baseline for the next. If the highest number rose from 100 to 110 and 8
// packets came in, 10 were expected and 2 lost, which is 20 percent.
TransportLossStats RemoteEstimatorProxy::GetTransportLossStats() {
  const CriticalSectionScope lock(lock_);
  const Counts now = state_.counts;
  const Counts before = std::exchange(state_.previous_counts, now);
  const int64_t expected = now.max_seq - before.max_seq;
  if (expected == 0) return {};
  const int64_t lost = expected - (now.received - before.received);
  return {static_cast<int64_t>(static_cast<double>(lost) / expected * 100), lost, expected,
          now.reported - before.reported};
}

}  // namespace rtqos
