/*
 * Takes in packets, queues them, and holds the rates, windows and probes that govern how fast they
 * may leave. Packets without frame details go to one general queue; those with them are sorted
 * into a queue per kind. The `enable_bbr` switch decides which side several of the queue figures
 * are read from, and how rates and windows are scaled. Congestion control feeds in estimates,
 * pacing rates and bytes in flight, and reads back congestion, queue times and statistics. The
 * mutable state is shared between callers under `lock_`.
 */
#include "realtime/pacing/paced_sender.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr float kPacingFactor = 2.5f;
constexpr int64_t kInitialCreditMs = 5;
// With the congestion control of BBR on a good network, pacing runs ahead of the estimate by
// these factors: the larger one when frames may be dropped to catch up.
constexpr uint32_t kGoodNetworkPacingFactor = 2;
constexpr uint32_t kDropFramePacingFactor = 3;
constexpr int64_t kDropFrameWindowNumerator = 3;
constexpr int64_t kDropFrameWindowDenominator = 2;

// A screen changes in bursts, which may leave at three times the rate, up to 3 Mbit/s.
uint32_t BoostForScreen(uint32_t rate_bps) {
  constexpr uint32_t kBoost = 3;
  constexpr uint32_t kMaxBoostedBps = 3'000'000;
  // 500,000 bps become 1,500,000, 2,000,000 become 3,000,000, and 4,000,000 stay as they are,
  // since the boost never lowers a rate. Capping before the multiplication also keeps the product
  // within 32 bits.
  return std::max(rate_bps, kBoost * std::min(rate_bps, kMaxBoostedBps / kBoost));
}

}  // namespace

PacedSender::PacedSender(const rtmedia::Clock* clock, PacketSender* packet_sender,
                         const EngineSharedState* shared_state)
    : clock_(clock),
      packet_sender_(packet_sender),
      shared_state_(shared_state),
      last_budget_update_us_(clock->NowUs()),
      last_queue_delete_time_ms_(clock->NowMs()),
      interval_report_time_us_(clock->NowUs()) {
  IncreaseBudgets(kInitialCreditMs);
}

// The empty frame details mean that nothing is sorted by kind here and no check for dropped
// packets is made.
void PacedSender::InsertPacket(const PacedPacket& packet) {
  std::scoped_lock lock(lock_);
  general_queue_.Push(Accept(packet, {}));
  ++packet_counter_;
}

void PacedSender::InsertPacket(const PacedPacket& packet, const PacedFrameInfo& frame) {
  std::scoped_lock lock(lock_);
  RQSE_LOG(LS_VERBOSE) << " insert frame_type:" << static_cast<int>(frame.frame_type)
                       << " sn:" << packet.sequence_number << " tid:" << frame.tid
                       << " is ltr recorecy:" << frame.is_ltr_recovery
                       << " isretrans:" << packet.retransmission << " InsertPacket new bytes "
                       << packet.bytes << " capture_time_ms " << packet.capture_time_ms << " diff "
                       << clock_->NowMs() - packet.capture_time_ms << " ssrc " << packet.ssrc
                       << " priority " << static_cast<int>(packet.priority) << " is_screen "
                       << frame.is_screen << " handle " << this;
  // Only the first packet of an SSRC sets this; try_emplace leaves an existing entry alone.
  first_capture_times_ms_.try_emplace(packet.ssrc, packet.capture_time_ms);

  const QueuedPacket queued = Accept(packet, frame);
  const std::optional<Kind> kind = KindOf(queued);
  // A packet that is neither screen, video nor audio has no queue to go to. It is logged and
  // discarded, and the packet counter does not move.
  if (!kind) {
    RQSE_LOG(LS_ERROR) << " PacedSender::InsertPacket error  frame_type "
                       << static_cast<int>(frame.frame_type) << " retransmission "
                       << packet.retransmission << " resend_no " << frame.resend_no;
    return;
  }
  // This stands before the push and the count, so a resend of something already thrown out leaves
  // no trace in the queues.
  if ((kind == kVideoResends || kind == kScreenResends) && IsResendOfDroppedPacket(queued)) return;
  if (queued.IsVideo() && !queued.retransmission) NoteQueuedFrame(queued);
  queues_[*kind].Push(queued);
  ++packet_counter_;
}

// The common entry for both overloads, called with the lock held. The prober hears of the packet
// here, so a packet from either path can start a probe. The packet is stamped with the counter's
// value before the caller raises it, which numbers the queued packets in order of arrival.
PacedSender::QueuedPacket PacedSender::Accept(const PacedPacket& packet,
                                              const PacedFrameInfo& frame) {
  if (packet.retransmission) {
    RQSE_LOG(LS_VERBOSE) << "#arq_res pace_send sn " << packet.sequence_number;
  }
  prober_.OnPacketQueued(packet.bytes);
  QueuedPacket queued{packet, frame, clock_->NowMs(), packet_counter_};
  // A negative capture time means that none is known; the time of queueing stands in for it, so
  // that ages can still be computed.
  if (queued.capture_time_ms < 0) queued.capture_time_ms = queued.enqueue_time_ms;
  return queued;
}

// The screen flag is tested first, so a screen packet goes to the screen queues whatever its
// priority says.
std::optional<PacedSender::Kind> PacedSender::KindOf(const QueuedPacket& packet) {
  if (packet.is_screen) return packet.retransmission ? kScreenResends : kScreen;
  if (packet.IsVideo()) return packet.retransmission ? kVideoResends : kVideo;
  if (packet.IsAudio()) return packet.retransmission ? kAudioResends : kAudio;
  return std::nullopt;
}

// Works when either switch is on. The original may have been dropped while waiting for its first
// sending or as an earlier resend, so both queues of the pair are asked.
bool PacedSender::IsResendOfDroppedPacket(const QueuedPacket& packet) {
  if (!Gray().key_and_ltr_clean_param && !Gray().enable_pace_sender_drop_t) return false;
  const auto dropped_from = [&](Kind kind) {
    return queues_[kind].WasDropped(packet, packet.enqueue_time_ms);
  };
  return packet.is_screen ? dropped_from(kScreenResends) || dropped_from(kScreen)
                          : dropped_from(kVideoResends) || dropped_from(kVideo);
}

// Only raises a flag; no packet is removed during this call, and repeated requests merge into one.
void PacedSender::CleanPacedAllVideoBuffer() {
  std::scoped_lock lock(lock_);
  clean_all_requested_ = true;
}

// Counts a frame in the same way as those thrown out of the queues, by passing it on as a list of
// one.
void PacedSender::CountVideoFrameNotSent(uint32_t ssrc, int64_t capture_time_ms) {
  std::scoped_lock lock(lock_);
  const paced_sender::DiscardedFrame frame = {ssrc, capture_time_ms};
  CountThrownOut({&frame, 1});
}

void PacedSender::RequestTemporalLayerDrop(bool is_screen, int32_t tid) {
  // The layer indexes an array of flags, so a value outside it is ignored.
  if (tid < 0 || tid >= paced_sender::kTemporalLayerCount) return;
  std::scoped_lock lock(lock_);
  (is_screen ? screen_drop_requests_ : video_drop_requests_)[tid] = true;
}

bool PacedSender::SharesScreenOnGoodNetwork() const {
  return shared_state_->is_network_ok && shared_state_->is_pub_stream_have_screen;
}

// Derives the pacing rate from a plain estimate: 1,000,000 bps give 2500 kbps, or 7500 when the
// screen boost applies. A zero estimate is logged but still applied, which makes the pacing rate
// zero.
void PacedSender::SetEstimatedBitrate(uint32_t bitrate_bps) {
  if (bitrate_bps == 0) RQSE_LOG(LS_ERROR) << "PacedSender is not designed to handle 0 bitrate.";
  std::scoped_lock lock(lock_);
  // An estimate set this way turns padding off until SetPacingRates gives it a rate again.
  padding_budget_.set_target_rate_kbps(0);
  const bool boost = SharesScreenOnGoodNetwork() && !Gray().enable_bbr;
  const uint32_t kbps = (boost ? BoostForScreen(bitrate_bps) : bitrate_bps) / 1000;
  pacing_bitrate_kbps_ = static_cast<uint32_t>(kbps * kPacingFactor);
  RQSE_LOG(LS_VERBOSE) << "[CC][PACER]SetEstimatedBitrate  pacing_bitrate_kbps_ "
                       << pacing_bitrate_kbps_ << " g_is_network_ok "
                       << shared_state_->is_network_ok.load()
                       << " g_rqse_is_pub_stream_have_screen "
                       << shared_state_->is_pub_stream_have_screen.load()
                       << " estimated_bitrate_bps_ " << bitrate_bps;
  // The detector gets the estimate without boost or pacing factor, since usage is measured against
  // what the path is thought to carry.
  alr_detector_.SetBitrate(bitrate_bps);
}

void PacedSender::SetPacingRates(uint32_t pacing_bps, uint32_t padding_bps) {
  std::scoped_lock lock(lock_);
  // Zero keeps the previous pacing rate. The padding rate below has no such exception: zero there
  // stops the padding.
  if (pacing_bps != 0) pacing_bitrate_kbps_ = PacingKbpsFor(pacing_bps);
  RQSE_LOG(LS_VERBOSE) << "[CC][PACER]BBRBW SetPacingRates pacing_rate_bps " << pacing_bps
                       << " padding_rate_bps " << padding_bps << " pacing_bitrate_kbps_ "
                       << pacing_bitrate_kbps_ << " pacing_factor_ " << kPacingFactor
                       << " g_is_network_ok " << shared_state_->is_network_ok.load() << " handle "
                       << this;
  padding_budget_.set_target_rate_kbps(static_cast<int32_t>(padding_bps / 1000));
}

// For 1,000,000 bps the result is 2500 kbps without BBR. With it, a shared screen on a good
// network gets 7500, a poor network or a gain below one gets 1000, and otherwise it is 2000, or
// 3000 if frames may be dropped. The screen is tested before the gain, so a low gain does not slow
// it down.
uint32_t PacedSender::PacingKbpsFor(uint32_t pacing_bps) const {
  const uint32_t kbps = pacing_bps / 1000;
  if (!Gray().enable_bbr) return static_cast<uint32_t>(kbps * kPacingFactor);
  if (SharesScreenOnGoodNetwork()) {
    return static_cast<uint32_t>(BoostForScreen(pacing_bps) * kPacingFactor / 1000);
  }
  if (!shared_state_->is_network_ok || pace_gain_ < 1.0) return kbps;
  return kbps * (Gray().enable_dropframebpsx2_when_net_ok ? kDropFramePacingFactor
                                                          : kGoodNetworkPacingFactor);
}

void PacedSender::SetMinPacingBitrate(uint32_t bitrate_bps) {
  std::scoped_lock lock(lock_);
  // The floor holds for zero too, so the minimum budget always has a rate to grow at.
  min_pacing_bitrate_kbps_ = std::max<int32_t>(bitrate_bps / 1000, kLeastMinPacingKbps);
  min_pacing_budget_.set_target_rate_kbps(min_pacing_bitrate_kbps_);
}

void PacedSender::SetMaxBandwidthKbps(uint32_t bandwidth_kbps) {
  std::scoped_lock lock(lock_);
  // Zero means unknown and leaves the last known bandwidth in place.
  if (bandwidth_kbps != 0) max_bandwidth_kbps_ = bandwidth_kbps;
}

// Does not recompute the current pacing rate; the gain counts from the next SetPacingRates on.
void PacedSender::SetPaceGain(double gain) {
  std::scoped_lock lock(lock_);
  pace_gain_ = gain;
}

void PacedSender::AddProbeCluster(int32_t bitrate_bps) {
  std::scoped_lock lock(lock_);
  prober_.AddProbeCluster(bitrate_bps, clock_->NowMs());
}

void PacedSender::SetCongestionWindow(int64_t bytes) {
  std::scoped_lock lock(lock_);
  congestion_window_bytes_ = WindowFor(bytes);
  RQSE_LOG(LS_VERBOSE) << "SetCongestionWindow: [CC][PACER] congestion_window_bytes "
                       << congestion_window_bytes_ << " pacing_factor_ " << kPacingFactor;
}

// The value for no window is tested first so that it is never scaled. A window of 20,000 bytes
// becomes 50,000 without BBR; with it, it stays 20,000, or becomes 30,000 if frames may be
// dropped. A shared screen on a good network has no window at all. Multiplying before dividing
// keeps the factor of three halves from being cut to one.
int64_t PacedSender::WindowFor(int64_t bytes) const {
  if (bytes == kNoCongestionWindow) return kNoCongestionWindow;
  if (!Gray().enable_bbr) return static_cast<int64_t>(bytes * kPacingFactor);
  if (SharesScreenOnGoodNetwork()) return kNoCongestionWindow;
  if (!Gray().enable_dropframebpsx2_when_net_ok) return bytes;
  return bytes * kDropFrameWindowNumerator / kDropFrameWindowDenominator;
}

// The value replaces the old one, so the caller must pass the whole amount in flight and not a
// change.
void PacedSender::SetOutstandingBytes(int64_t bytes) {
  std::scoped_lock lock(lock_);
  outstanding_bytes_ = bytes;
  RQSE_LOG(LS_VERBOSE) << " send_pkt_data_in_flight_ outstanding_bytes " << bytes;
}

void PacedSender::SetOutstandingDrainRate(uint32_t rate_bps) {
  std::scoped_lock lock(lock_);
  outstanding_drain_rate_bps_ = rate_bps;
}

bool PacedSender::Congested() const {
  std::scoped_lock lock(lock_);
  if (congestion_window_bytes_ == kNoCongestionWindow) return false;
  // While the minimum pacing budget has bytes left, a full window does not hold the sender back,
  // which keeps a trickle flowing on a poor path.
  if (Gray().enable_low_bw_for_min_pacing && min_pacing_budget_.RemainingBytes() > 0) return false;
  // A window that is exactly full counts as congested.
  if (outstanding_bytes_ < congestion_window_bytes_) return false;
  RQSE_LOG(LS_VERBOSE) << "[CC][PACER]Congested() paced sender congested outstanding_bytes:"
                       << outstanding_bytes_
                       << " bytes congestion_window_bytes:" << congestion_window_bytes_;
  return true;
}

// Each of the three steps takes the lock by itself, so another thread may run between them.
void PacedSender::ResetNetworkState() {
  {
    // With nothing to throw out, a pending request would take the next connection's key frame.
    std::scoped_lock lock(lock_);
    if (!AllKindsEmpty()) clean_all_requested_ = true;
  }
  SetOutstandingBytes(0);
  SetOutstandingDrainRate(kDefaultDrainRateBps);
}

// Looks only at the queues by kind; the general queue has no say. The caller holds the lock.
bool PacedSender::AllKindsEmpty() const {
  return std::ranges::all_of(queues_, &PacketQueue::empty);
}

// Bits divided by kilobits per second are milliseconds: 25,000 bytes at 2000 kbps take 100 ms.
// Zero can mean an empty queue, but also that BBR is off or no bandwidth has been set.
int64_t PacedSender::QueueTimeMs(Kind kind) const {
  std::scoped_lock lock(lock_);
  if (!Gray().enable_bbr || max_bandwidth_kbps_ == 0) return 0;
  return queues_[kind].queued_bytes() * 8 / max_bandwidth_kbps_;
}

int64_t PacedSender::OldestPacketAgeMs(Kind kind) const {
  std::scoped_lock lock(lock_);
  const PacketQueue& queue = queues_[kind];
  // A packet queued within the current millisecond reports 1, so that 0 means only an empty queue.
  return queue.empty() ? 0 : std::max<int64_t>(queue.OldestAgeMs(clock_->NowMs()), 1);
}

// With BBR this is the greatest age over the queues by kind, otherwise that of the general queue.
int64_t PacedSender::OldestQueuedPacketAgeMs() const {
  std::scoped_lock lock(lock_);
  const int64_t now_ms = clock_->NowMs();
  if (!Gray().enable_bbr) return general_queue_.OldestAgeMs(now_ms);
  int64_t age_ms = 0;
  for (const PacketQueue& queue : queues_) age_ms = std::max(age_ms, queue.OldestAgeMs(now_ms));
  return age_ms;
}

size_t PacedSender::QueuedPacketCount() const {
  std::scoped_lock lock(lock_);
  if (!Gray().enable_bbr) return general_queue_.size();
  size_t count = 0;
  for (const PacketQueue& queue : queues_) count += queue.size();
  return count;
}

// Adds up both sides whatever the switch says. A pending finish counts as one more packet, so the
// result stays above zero while one of these streams is finishing, even with nothing queued.
size_t PacedSender::QueuedPacketCount(std::span<const uint32_t> ssrcs) const {
  std::scoped_lock lock(lock_);
  size_t count = general_queue_.CountOf(ssrcs);
  for (const PacketQueue& queue : queues_) count += queue.CountOf(ssrcs);
  return count + (IsFinishingLocked(ssrcs) ? 1 : 0);
}

bool PacedSender::IsFinishing(std::span<const uint32_t> ssrcs) const {
  std::scoped_lock lock(lock_);
  return IsFinishingLocked(ssrcs);
}

// Needs the lock, which both callers already hold. One match is enough, and an empty list gives
// false.
bool PacedSender::IsFinishingLocked(std::span<const uint32_t> ssrcs) const {
  return std::ranges::any_of(ssrcs, [&](uint32_t ssrc) {
    return std::ranges::find(finishing_ssrcs_, ssrc) != finishing_ssrcs_.end();
  });
}

void PacedSender::FinishStreams(std::span<const uint32_t> ssrcs) {
  std::scoped_lock lock(lock_);
  // Appended without a check for duplicates; the lookup asks only whether an SSRC is present, so a
  // second entry does not change its answer.
  finishing_ssrcs_.insert(finishing_ssrcs_.end(), ssrcs.begin(), ssrcs.end());
}

int64_t PacedSender::ExpectedQueueTimeMs() const {
  std::scoped_lock lock(lock_);
  // Guards the divisions below. Zero is the pacing rate until one is set, and again after a zero
  // estimate.
  if (pacing_bitrate_kbps_ == 0) {
    RQSE_LOG(LS_INFO) << "[CC][PACER] PacedSender::ExpectedQueueTimeMs pacing_bitrate_kbps_ = 0";
    return 0;
  }
  // 50,000 queued bytes at 2500 kbps give 160 ms.
  if (!Gray().enable_bbr) return general_queue_.queued_bytes() * 8 / pacing_bitrate_kbps_;
  int64_t bytes = 0;
  for (Kind kind : {kAudioResends, kAudio, kVideoResends, kVideo}) {
    bytes += queues_[kind].queued_bytes();
  }
  return bytes * 8 / pacing_bitrate_kbps_;
}

int64_t PacedSender::GetLastQueueDeleteTimeMs() const {
  std::scoped_lock lock(lock_);
  return last_queue_delete_time_ms_;
}

int64_t PacedSender::PaddingBytesSent() const {
  std::scoped_lock lock(lock_);
  return padding_bytes_sent_;
}

int64_t PacedSender::FirstMediaSendTimeMs() const {
  std::scoped_lock lock(lock_);
  return first_media_send_time_ms_;
}

std::optional<int64_t> PacedSender::AlrStartTimeMs() const {
  std::scoped_lock lock(lock_);
  return alr_detector_.RegionStartTimeMs();
}

PacedSenderStats PacedSender::GetStats() {
  std::scoped_lock lock(lock_);
  PacedSenderStats stats;
  stats.oldest_packet_age_ms = OldestQueuedPacketAgeMs();
  // Padding since the previous call: with 5000 bytes then and 8000 now it is 3000, and 8000
  // becomes the new mark. Two independent readers would therefore split the figures between them.
  stats.padding_bytes =
      padding_bytes_sent_ - std::exchange(padding_bytes_at_last_stats_, padding_bytes_sent_);
  stats.sent_bytes = stats.padding_bytes;
  stats.pacing_bitrate_kbps = pacing_bitrate_kbps_;
  stats.congestion_window_bytes = congestion_window_bytes_;
  stats.outstanding_bytes = outstanding_bytes_;

  const auto take = [&](Kind kind, PacedSenderStats::Queue& figures) {
    PacketQueue& queue = queues_[kind];
    figures = {OldestPacketAgeMs(kind), QueueTimeMs(kind), queue.queued_bytes(),
               queue.TakeTrafficIn(), queue.TakeTrafficOut()};
    // The sum began with the padding; each kind taken below adds its outgoing bytes, so the total
    // covers media, resends and padding.
    stats.sent_bytes += figures.out.bytes();
  };
  take(kAudio, stats.audio);
  take(kAudioResends, stats.audio_retransmission);
  take(kVideo, stats.video);
  take(kVideoResends, stats.video_retransmission);
  take(kScreen, stats.screen);
  take(kScreenResends, stats.screen_retransmission);
  return stats;
}

}  // namespace rtqos
