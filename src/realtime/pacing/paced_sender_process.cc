// The pacer's periodic run.

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/pacing/paced_sender.h"

namespace rtqos {
namespace {

constexpr int64_t kProcessIntervalMs = 5;
// Caps what one run can earn after a stall. A gap of 340 ms still adds only 100 ms worth of
// budget, so the pacer resumes without one large burst.
constexpr int64_t kMaxCreditMs = 100;
constexpr int64_t kHugeIntervalMs = 100;
constexpr int64_t kIntervalReportPeriodUs = 1'000'000;
// In single-queue mode the media rate is raised until the queue can empty within this time; see
// MediaRateKbps().
constexpr int64_t kQueueTimeLimitMs = 2000;
constexpr int64_t kPerKindPaddingThresholdBytes = 100;
constexpr int64_t kSingleQueuePaddingThresholdBytes = 200;

// Rounds instead of truncating: 4600 us gives 5 and 4400 us gives 4. Process() stores the current
// time on each run, so a truncated fraction would be lost for good, up to 1 ms a run.
constexpr int64_t NearestMs(int64_t us) { return (us + 500) / 1000; }

// Gives up a lock, which the caller holds once, for the length of a scope.
class [[nodiscard]] Unlocked {
 public:
  // For calls to the PacketSender, which may call back into the pacer. While the scope lasts,
  // other threads may queue packets or make requests, so nothing read from the members before it
  // can be assumed to hold after it. The destructor takes the lock again on an early return too.
  explicit Unlocked(CriticalSection& lock) : lock_(lock) { lock_.Unlock(); }
  ~Unlocked() { lock_.Lock(); }

 private:
  CriticalSection& lock_;
};

}  // namespace

// A probe sets the pace if there is one: a positive wait is returned as it is, and 0 means at
// once. A negative answer, or a due probe whose last run sent nothing, falls back to the 5 ms
// grid. With 3 ms gone since the last run the answer is 2, and with 9 ms gone it is 0.
int64_t PacedSender::TimeToNextProcess() {
  std::scoped_lock lock(lock_);
  const int32_t until_probe_ms = prober_.MsUntilNextProbe(clock_->NowMs());
  if (until_probe_ms > 0 || (until_probe_ms == 0 && !probing_send_failure_)) return until_probe_ms;
  const int64_t elapsed_ms = NearestMs(clock_->NowUs() - last_budget_update_us_);
  return std::max<int64_t>(kProcessIntervalMs - elapsed_ms, 0);
}

void PacedSender::Process() {
  std::scoped_lock lock(lock_);
  const int64_t now_us = clock_->NowUs();
  // Reads the old time and stores the new one in one step, so no stretch of time is credited
  // twice.
  const int64_t elapsed_ms = NearestMs(now_us - std::exchange(last_budget_update_us_, now_us));
  // The probe's state is copied once. The lock is let go during sends, and the copy keeps the
  // whole run on the same cluster and byte target.
  Run run{.now_ms = now_us / 1000, .probing = prober_.IsProbing()};
  if (run.probing) {
    run.pace_info = prober_.ActivePaceInfo();
    run.probe_bytes_wanted = prober_.MinProbeBytes();
  }

  // Takes the full elapsed time, unlike the budgets: the network went on delivering during a
  // stall.
  DrainOutstandingBytes(elapsed_ms);
  WatchInterval(now_us, elapsed_ms);
  // A run that follows within half a millisecond rounds to 0 and keeps the rate and the budgets it
  // finds. Otherwise the rate is set first, so that the credit added below is earned at it.
  if (elapsed_ms > 0) {
    const int32_t target_kbps = MediaRateKbps(run.now_ms);
    media_budget_.set_target_rate_kbps(target_kbps);
    RQSE_LOG(LS_VERBOSE) << " media_budget_ set_target_rate_kbps " << target_kbps << " handle "
                         << this;
    IncreaseBudgets(std::min(elapsed_ms, kMaxCreditMs));
  }

  // Comes before the normal sends, so the packets of ending streams are out of the queues, and the
  // bytes sent for them are charged, before anything else competes for the budget.
  ProcessFinishRequest();
  const RunEnd end = Gray().enable_bbr ? SendByKind(run) : SendFromGeneralQueue(run);
  // A probe that stayed due would have the thread spin, in runs too short to earn any budget.
  if (run.probing) probing_send_failure_ = run.bytes_sent == 0;
  if (end == RunEnd::kOutOfBudget) return;

  // The clock is read afresh because the sends above take time, while `run.now_ms` dates from the
  // start of the run.
  if (run.probing && run.bytes_sent > 0) {
    prober_.OnProbeBytesSent(clock_->NowMs(), static_cast<int32_t>(run.bytes_sent));
  }
  alr_detector_.OnSent(run.bytes_sent, run.now_ms);
}

// Bits per second times milliseconds, divided by 8000, gives bytes. At 800,000 bps a run after 5
// ms takes off 500 bytes, or 1000 at the double speed used on a good network while the gain is at
// least 1.
void PacedSender::DrainOutstandingBytes(int64_t elapsed_ms) {
  constexpr int kGoodNetworkDrainSpeed = 2;
  const int speed = shared_state_->is_network_ok && pace_gain_ >= 1.0 ? kGoodNetworkDrainSpeed : 1;
  outstanding_bytes_ -= outstanding_drain_rate_bps_ * elapsed_ms * speed / 8000;
}

// Keeps the longest gap between runs and logs it at most once per period of just over a second.
// The maximum starts again with each period, whether it was logged or not.
void PacedSender::WatchInterval(int64_t now_us, int64_t elapsed_ms) {
  max_interval_ms_ = std::max(max_interval_ms_, elapsed_ms);
  if (now_us - interval_report_time_us_ <= kIntervalReportPeriodUs) return;
  if (max_interval_ms_ > kHugeIntervalMs) {
    RQSE_LOG(LS_WARNING) << "[CC][PACER]PacedSender::Process huge interval: " << max_interval_ms_
                         << " ms!";
  }
  interval_report_time_us_ = now_us;
  max_interval_ms_ = 0;
}

// Bytes times 8 over milliseconds is kbps. With 250,000 bytes queued for 1000 ms on average, 1000
// ms are left and the least rate is 2000 kbps. Once the average reaches the limit, the divisor
// stays at 1, which avoids a division by zero and asks for the whole queue within a millisecond.
// With queues by kind, the floor is the configured minimum, and only while something waits.
int32_t PacedSender::MediaRateKbps(int64_t now_ms) const {
  int64_t least_kbps = 0;
  if (!Gray().enable_bbr) {
    const int64_t time_left_ms = kQueueTimeLimitMs - general_queue_.AverageQueueTimeMs(now_ms);
    least_kbps = general_queue_.queued_bytes() * 8 / std::max<int64_t>(time_left_ms, 1);
  } else if (!AllKindsEmpty()) {
    least_kbps = min_pacing_bitrate_kbps_;
  }
  return static_cast<int32_t>(std::max<int64_t>(pacing_bitrate_kbps_, least_kbps));
}

void PacedSender::IncreaseBudgets(int64_t elapsed_ms) {
  media_budget_.IncreaseBudget(elapsed_ms);
  RQSE_LOG(LS_VERBOSE) << " send_rate  media_budget_->IncreaseBudget  handle " << this;
  padding_budget_.IncreaseBudget(elapsed_ms);
  RQSE_LOG(LS_VERBOSE) << " send_rate  padding_budget_->IncreaseBudget  handle " << this;
  min_pacing_budget_.IncreaseBudget(elapsed_ms);
  RQSE_LOG(LS_VERBOSE) << " send_rate  min_pacing_budget_->IncreaseBudget  handle " << this;
}

// Media and padding both pay into every budget. Media therefore uses up the padding budget as
// well, and padding only fills what media leaves free. Needs the lock.
void PacedSender::ChargeSentBytes(size_t bytes) {
  outstanding_bytes_ += static_cast<int64_t>(bytes);
  media_budget_.UseBudget(bytes);
  RQSE_LOG(LS_VERBOSE) << " send_rate  media_budget_->UseBudget  bytes_sent " << bytes;
  padding_budget_.UseBudget(bytes);
  RQSE_LOG(LS_VERBOSE) << " send_rate  padding_budget_->UseBudget  bytes_sent " << bytes;
  min_pacing_budget_.UseBudget(bytes);
  RQSE_LOG(LS_VERBOSE) << " send_rate  min_pacing_budget_->UseBudget  bytes_sent " << bytes;
}

// Repeats passes over the queues until they are empty, the window is full, the budget is spent or
// the probe has its bytes. Padding is considered only when the queues are empty, so it never takes
// the place of waiting media.
PacedSender::RunEnd PacedSender::SendByKind(Run& run) {
  while (!AllKindsEmpty()) {
    if (Congested()) return RunEnd::kFinished;
    // Looked at before each pass, not once per run, because requests can arrive while a send has
    // let the lock go. Cleaning comes first, and layer drops then find little or nothing left to
    // do.
    ProcessCleanRequest(run.now_ms);
    ProcessDropRequests(video_drop_requests_, kVideo, kVideoResends, run.now_ms);
    ProcessDropRequests(screen_drop_requests_, kScreen, kScreenResends, run.now_ms);
    if (media_budget_.RemainingBytes() == 0) return RunEnd::kOutOfBudget;

    bool sent_any = false;
    const RunEnd end = SendOnePass(run, sent_any);
    // A pass that sent nothing must end the loop. The refused packet is still queued, so the loop
    // would otherwise go round without end.
    if (end == RunEnd::kOutOfBudget || !sent_any || run.ProbeIsComplete()) return end;
  }

  // Left pending, the request would take the next key frame instead.
  clean_all_requested_ = false;
  if (packet_counter_ != 0 && !Congested()) {
    PadOnceWorthwhile(padding_budget_.RemainingBytes(), kPerKindPaddingThresholdBytes, run);
  }
  return RunEnd::kFinished;
}

// Serves the queues in the order of Kind. A refused packet ends the turn of its own queue only,
// and the next kind is still tried. The pass never turns back: audio queued while video is being
// sent waits for the next pass.
PacedSender::RunEnd PacedSender::SendOnePass(Run& run, bool& sent_any) {
  for (PacketQueue& queue : queues_) {
    while (!queue.empty() && !Congested() && SendFromQueue(queue, run)) {
      sent_any = true;
      if (run.ProbeIsComplete()) return RunEnd::kFinished;
      if (media_budget_.RemainingBytes() == 0) return RunEnd::kOutOfBudget;
    }
  }
  return RunEnd::kFinished;
}

// Unlike SendByKind(), this looks neither at the congestion window nor at clean and drop requests.
// It stops without padding when the probe is complete or a packet is refused, be it by the budget
// or by the sender.
PacedSender::RunEnd PacedSender::SendFromGeneralQueue(Run& run) {
  while (!general_queue_.empty()) {
    if (run.ProbeIsComplete() || !SendFromQueue(general_queue_, run)) return RunEnd::kFinished;
  }
  if (packet_counter_ != 0) {
    // During a probe, padding makes up what media did not supply. If 1500 bytes are wanted and
    // 1100 were sent, the allowance is 400.
    const int64_t allowance =
        run.probing ? run.probe_bytes_wanted - run.bytes_sent : padding_budget_.RemainingBytes();
    PadOnceWorthwhile(allowance, kSingleQueuePaddingThresholdBytes, run);
  }
  return RunEnd::kFinished;
}

// First sends of audio are the one kind left in place. The queue times are logged before the
// queues are emptied, as they could not be told afterwards.
void PacedSender::ProcessCleanRequest(int64_t now_ms) {
  if (!std::exchange(clean_all_requested_, false)) return;
  last_queue_delete_time_ms_ = now_ms;
  RQSE_LOG(LS_INFO) << "[CC][PACER] PacedSender::CleanPacedAllVideoBuffer Before videoretrans "
                    << QueueTimeMs(kVideoResends) << " audioretrans " << QueueTimeMs(kAudioResends)
                    << " audio " << QueueTimeMs(kAudio) << " video " << QueueTimeMs(kVideo)
                    << " screen " << QueueTimeMs(kScreen) << " screen "
                    << QueueTimeMs(kScreenResends);
  for (Kind kind : {kAudioResends, kVideoResends, kVideo, kScreenResends, kScreen}) {
    queues_[kind].RemoveAll();
  }
  CountThrownOutOfQueues();
}

// Runs whatever the budget or the window. The packets are first moved out of all queues into a
// local vector, so no handle into a queue is held while the lock is let go.
void PacedSender::ProcessFinishRequest() {
  if (finishing_ssrcs_.empty()) return;
  // Others may ask while the lock is let go for a send; the next run serves them.
  const std::vector<uint32_t> ssrcs = finishing_ssrcs_;
  std::vector<QueuedPacket> packets = general_queue_.TakeAllOf(ssrcs);
  for (PacketQueue& queue : queues_) {
    std::ranges::move(queue.TakeAllOf(ssrcs), std::back_inserter(packets));
  }
  // Each stream's first sends are in the order of their numbers.
  size_t sent = 0;
  // TakeAllOf() does not note discarded frames as Discard() does, so they are collected here.
  std::vector<paced_sender::DiscardedFrame> thrown_out;
  for (const QueuedPacket& packet : packets) {
    // A stream is in `open_frames_` while its last video packet sent did not end a frame. If a
    // frame has packets 10 to 13 and 10 and 11 have left, then 12 and 13 are sent, 13 closes the
    // frame, and 14 is dropped.
    if (packet.retransmission || !open_frames_.contains(packet.ssrc)) {
      if (packet.IsVideo() && !packet.retransmission) {
        thrown_out.push_back({packet.ssrc, packet.capture_time_ms});
      }
      continue;
    }
    if (packet.frame_end) open_frames_.erase(packet.ssrc);
    bool delivered = false;
    {
      const Unlocked unlocked(lock_);
      delivered = packet_sender_->SendPacedPacket(packet.ssrc, packet.sequence_number,
                                                  packet.capture_time_ms, false, {});
    }
    // A refused packet is not tried again, as it has already left its queue. It is only not
    // charged.
    if (delivered) ChargeSentBytes(packet.bytes);
    ++sent;
  }
  RQSE_LOG(LS_INFO) << "[CC][PACER] finishing " << ssrcs.size() << " streams: sent " << sent
                    << " packets that end a frame, dropped " << packets.size() - sent;
  CountThrownOut(thrown_out);
  // The request is withdrawn only now, after the last send, since IsFinishing() must hold until
  // then. Streams added during a send stay in the list.
  for (const uint32_t ssrc : ssrcs) {
    open_frames_.erase(ssrc);
    std::erase(finishing_ssrcs_, ssrc);
  }
}

// Each flag is cleared as it is read, even if its layer has nothing queued, so a request never
// hits packets queued later. First sends and resends go together, and the lock is held throughout.
void PacedSender::ProcessDropRequests(LayerFlags& requests, Kind first_sends, Kind resends,
                                      int64_t now_ms) {
  for (int32_t tid : {1, 2, 0}) {
    if (!std::exchange(requests[tid], false)) continue;
    queues_[first_sends].DropTemporalLayer(tid, now_ms);
    queues_[resends].DropTemporalLayer(tid, now_ms);
  }
  CountThrownOutOfQueues();
}

// The queues only note what they discard. A frame appears once for each of its packets, and
// CountThrownOut() sorts out the repeats.
void PacedSender::CountThrownOutOfQueues() {
  for (PacketQueue& queue : queues_) CountThrownOut(queue.TakeDiscarded());
}

namespace {

// A frame's packets may be thrown out in several runs, and a resend of it refused as too late
// long after: for longer than the longest time that a resend is allowed. The capture times of
// video count the ticks of its 90 kHz RTP clock.
constexpr int64_t kFrameMemoryTicks = 20 * 90'000;

}  // namespace

// If base-layer frames 1, 2 and 3 are queued and 1 and 2 are thrown out, frame 1 first marks 2 and
// 3 as needing a lost one. Frame 2 then moves over to the thrown-out count, which leaves 2 thrown
// out and 1 in need.
void PacedSender::CountThrownOut(std::span<const paced_sender::DiscardedFrame> frames) {
  for (const paced_sender::DiscardedFrame& frame : frames) {
    std::set<int64_t>& counted = thrown_out_frames_[frame.ssrc];
    if (!counted.insert(frame.capture_time_ms).second) continue;
    ++video_frames_thrown_out_;
    if (frames_needing_a_lost_one_[frame.ssrc].erase(frame.capture_time_ms) != 0) {
      --video_frames_needing_a_lost_one_;
    }
    // Measured from the newest capture time of the stream, not from the clock. If that is
    // 2,000,000, times below 200,000 are forgotten and 200,000 itself stays.
    const int64_t oldest = *counted.rbegin() - kFrameMemoryTicks;
    counted.erase(counted.begin(), counted.lower_bound(oldest));
    CountFramesNeedingLostOne(frame);
  }
}

void PacedSender::NoteQueuedFrame(const QueuedPacket& packet) {
  std::map<int64_t, QueuedFrame>& frames = queued_frames_[packet.ssrc];
  // Not the frames said to recover from a long-term reference: every frame of an application
  // that gives no references is said to be one, and a receiver resumes at a key frame.
  const QueuedFrame frame{.needs_no_earlier = packet.frame_type == FrameType::kVideoKey,
                          .base_layer = packet.tid <= 0};
  // Only the first packet of a frame gets past this line, and what it says of the frame stands for
  // all its packets.
  if (!frames.try_emplace(packet.capture_time_ms, frame).second) return;
  const int64_t oldest = frames.rbegin()->first - kFrameMemoryTicks;
  frames.erase(frames.begin(), frames.lower_bound(oldest));
  // A key frame mends the chain for every frame queued after it. Any other frame queued on a
  // broken chain is counted at once.
  if (frame.needs_no_earlier) {
    broken_chains_.erase(packet.ssrc);
  } else if (broken_chains_.contains(packet.ssrc)) {
    CountNeedingALostOne(packet.ssrc, packet.capture_time_ms);
  }
}

// The map is ordered by capture time, so the walk meets the later frames in turn. If it meets a
// key frame, the damage ends there and the chain stays whole. If it runs out of frames, the stream
// is marked, and NoteQueuedFrame() counts those still to come.
void PacedSender::CountFramesNeedingLostOne(const paced_sender::DiscardedFrame& lost) {
  const std::map<int64_t, QueuedFrame>& frames = queued_frames_[lost.ssrc];
  auto next = frames.find(lost.capture_time_ms);
  // A frame of an upper layer is needed only by some of the frames after it.
  if (next == frames.end() || !next->second.base_layer) return;
  for (++next; next != frames.end(); ++next) {
    if (next->second.needs_no_earlier) return;
    CountNeedingALostOne(lost.ssrc, next->first);
  }
  broken_chains_.insert(lost.ssrc);
}

// Two lost frames can lead to the same later one, so the set lets each be counted once. Frames
// already thrown out are left to the other total.
void PacedSender::CountNeedingALostOne(uint32_t ssrc, int64_t capture_time_ms) {
  if (thrown_out_frames_[ssrc].contains(capture_time_ms)) return;
  std::set<int64_t>& counted = frames_needing_a_lost_one_[ssrc];
  if (!counted.insert(capture_time_ms).second) return;
  ++video_frames_needing_a_lost_one_;
  const int64_t oldest = *counted.rbegin() - kFrameMemoryTicks;
  counted.erase(counted.begin(), counted.lower_bound(oldest));
}

// TakeTop() takes the packet off the heap but not out of the queue, so it still counts as queued
// during the send. It must then be put back or removed. Remove() comes last because it destroys
// the packet whose size is read before it.
bool PacedSender::SendFromQueue(PacketQueue& queue, Run& run) {
  const PacketQueue::Handle packet = queue.TakeTop();
  if (!SendQueuedPacket(*packet, run.pace_info)) {
    queue.PutBack(packet);
    return false;
  }
  if (first_media_send_time_ms_ == -1) first_media_send_time_ms_ = clock_->NowMs();
  run.bytes_sent += static_cast<int64_t>(packet->bytes);
  queue.Remove(packet);
  return true;
}

bool PacedSender::SendQueuedPacket(const QueuedPacket& packet, const PaceInfo& pace_info) {
  // A probe may go beyond the budget, as it has to exceed the normal rate to measure anything.
  if (media_budget_.RemainingBytes() == 0 && pace_info.cluster_id == PaceInfo::kNotAProbe) {
    return false;
  }
  LogIfFirstFrame(packet);
  {
    const Unlocked unlocked(lock_);
    if (!packet_sender_->SendPacedPacket(packet.ssrc, packet.sequence_number,
                                         packet.capture_time_ms, packet.retransmission,
                                         pace_info)) {
      return false;
    }
  }
  // Kept for ProcessFinishRequest(). Resends are left out, since they say nothing about how far
  // the current frame has got.
  if (packet.IsVideo() && !packet.retransmission) {
    if (packet.frame_end) {
      open_frames_.erase(packet.ssrc);
    } else {
      open_frames_.insert(packet.ssrc);
    }
  }
  // Without the switch, audio uses up no budget and is not added to the outstanding bytes, though
  // SendFromQueue() still counts it in the run's bytes.
  if (Gray().enable_audio_bw_adpt || packet.priority != PacketPriority::kAudio) {
    ChargeSentBytes(packet.bytes);
    RQSE_LOG(LS_VERBOSE) << "after Send mediea pkt " << packet.bytes << " byte outstanding_bytes_  "
                         << outstanding_bytes_ << " byte ";
  }
  return true;
}

// The lookup throws for an unknown SSRC, so the first capture time must be recorded before a key
// frame's packet can be sent. Other packets never get to the lookup.
void PacedSender::LogIfFirstFrame(const QueuedPacket& packet) const {
  if (packet.frame_type != FrameType::kVideoKey ||
      packet.capture_time_ms != first_capture_times_ms_.at(packet.ssrc)) {
    return;
  }
  const int64_t now_ms = clock_->NowMs();
  RQSE_LOG(LS_INFO) << "[CC][PACER] [first_frame] FIRST_FRAME : pacer_consume:"
                    << now_ms - packet.enqueue_time_ms
                    << " total(cap->net):" << now_ms - packet.capture_time_ms
                    << " cap_ms:" << packet.capture_time_ms << " ssrc:" << packet.ssrc
                    << " sn:" << packet.sequence_number << " pkt_len: " << packet.bytes;
}

// Saves up small allowances to avoid tiny padding packets. With a threshold of 100, allowances of
// 60 and then 50 send nothing at first and then ask for 110 bytes. The sum restarts at 0 even if
// fewer bytes were sent.
void PacedSender::PadOnceWorthwhile(int64_t allowance, int64_t threshold, Run& run) {
  padding_needed_sum_ += allowance;
  RQSE_LOG(LS_VERBOSE) << " send_rate  padding_needed_sum_ " << padding_needed_sum_
                       << " padding_needed " << allowance << " handle " << this;
  if (padding_needed_sum_ <= threshold) return;
  run.bytes_sent += SendPadding(padding_needed_sum_, run.pace_info);
  RQSE_LOG(LS_VERBOSE) << "BBRBW  PacedSender::Process padding_needed " << padding_needed_sum_;
  padding_needed_sum_ = 0;
}

// Charges what the sender reports, not what was asked for, as it may send more or less.
int64_t PacedSender::SendPadding(size_t bytes, const PaceInfo& pace_info) {
  size_t sent = 0;
  {
    const Unlocked unlocked(lock_);
    sent = packet_sender_->SendPaddingBytes(bytes, pace_info);
  }
  if (sent > 0) {
    ChargeSentBytes(sent);
    RQSE_LOG(LS_VERBOSE) << "PacedSender::SendPadding byte " << sent;
  }
  RQSE_LOG(LS_VERBOSE) << " send_rate  padding bytes_sent " << sent << " padding_needed " << bytes
                       << " handle " << this;
  padding_bytes_sent_ += static_cast<int64_t>(sent);
  return static_cast<int64_t>(sent);
}

}  // namespace rtqos
