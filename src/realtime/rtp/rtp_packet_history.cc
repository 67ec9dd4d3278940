/*
 * Keeps sent and waiting packets in a ring of slots, answers resend requests from it, and collects
 * the frames the receiver will not get whole. PutRtpPacket() writes at next_index_, so that slot
 * is the oldest and the one before it the newest; what it overwrites lives on as frame records in
 * two queues, one for late NACKs and one for the end of the session. GetPacketAndSetSendTime()
 * applies the resend rules and updates the counters that the padding searches read. Public methods
 * take lock_ and private ones expect it held, as the mutex is not recursive.
 */
#include "realtime/rtp/rtp_packet_history.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/common/sequence_number.h"

namespace rtqos {
namespace {

// Passing this age only raises the flag that TakeStaleNackFlag() reads; the age limit for
// resending is engine_state_->resend_timeout_ms.
constexpr int64_t kStaleNackAgeMs = 700;
// CountResend() counts first and compares afterwards, so with the limit on, two NACKs can be
// answered and the third is refused.
constexpr int32_t kMaxLimitedResends = 2;

constexpr int32_t kMinPaddingBytes = 50;
constexpr int32_t kMaxMediaPaddingUses = 10;
// Serves both as how long a candidate is kept and as how far back the search for one looks, so a
// candidate can be about two seconds old when it is used.
constexpr int64_t kCandidateLifetimeMs = 1000;
constexpr uint16_t kMaxCandidateLag = 20'000;  // In sequence numbers.

// Padding reuses packets sent within one and a half round trips, kept within these bounds.
constexpr int64_t kMinPaddingWindowMs = 500;
constexpr int64_t kMaxPaddingWindowMs = 1500;

// A round trip of 600 ms gives 900; 200 gives 300, raised to 500; 2000 gives 3000, cut to 1500.
// Widening to 64 bits before multiplying keeps a huge round trip from overflowing.
int64_t PaddingWindowMs(int32_t rtt_ms) {
  return std::clamp<int64_t>(int64_t{rtt_ms} * 3 / 2, kMinPaddingWindowMs, kMaxPaddingWindowMs);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RtpPacketHistory::StoredPacket& slot) {
  return out << " sequence_number " << slot.sequence_number << " has_been_retransmitted "
             << slot.has_been_retransmitted << " send_cnt " << slot.send_cnt << " send_time "
             << slot.send_time << " total_send_count " << slot.total_send_count
             << " first_send_time " << slot.first_send_time;
}

RtpPacketHistory::RtpPacketHistory(const rtmedia::Clock* clock,
                                   const EngineSharedState* engine_state)
    : clock_(clock), engine_state_(engine_state), last_queue_delete_time_(clock->NowMs()) {}

void RtpPacketHistory::SetStorage(bool enable, uint16_t count) {
  const std::lock_guard lock(lock_);
  if (enable && !slots_.empty()) RQSE_LOG(LS_WARNING) << "Reset pkt history to size: " << count;
  // Allocate() inserts at next_index_ and adds only what the current size lacks, so the slots must
  // be emptied and the index put back first. Frames already noted as too late stay until they are
  // taken.
  slots_.clear();
  stored_over_unacknowledged_.clear();
  stored_over_.clear();
  next_index_ = 0;
  if (enable) Allocate(count);
}

// The count is the new total, not the number to add. Inserting at next_index_ leaves that index on
// the first new slot: with 4 slots, next_index_ 1 and a count of 6, slots 1 and 2 are new and the
// oldest packet moves to slot 3. References to slots do not survive this.
void RtpPacketHistory::Allocate(size_t count) {
  slots_.insert(slots_.begin() + next_index_, count - slots_.size(), StoredPacket());
  RQSE_LOG(LS_INFO) << "rtp history allocate num=" << count;
}

bool RtpPacketHistory::IsStoring() const {
  const std::lock_guard lock(lock_);
  return !slots_.empty();
}

void RtpPacketHistory::PutRtpPacket(RtpPacketToSend packet, Storage storage, bool sent) {
  const std::lock_guard lock(lock_);
  const uint16_t sequence_number = packet.SequenceNumber();
  if (slots_.empty()) {
    RQSE_LOG(LS_WARNING) << "rtp history not ready ssrc=" << packet.Ssrc()
                         << ", seq=" << sequence_number;
    return;
  }
  // Comes before any use of slots_[next_index_], since growing can move the slots and puts an
  // empty one at that index.
  GrowIfNextSlotIsUnsent();

  const int64_t now_ms = clock_->NowMs();
  // Both Keep methods below dereference this number and measure distances from it, so it has to be
  // set first. A packet stored out of order leaves it as it is.
  if (!highest_sequence_number_ ||
      IsNewerSequenceNumber(sequence_number, *highest_sequence_number_)) {
    highest_sequence_number_ = sequence_number;
  }
  if (stale_nack_marker_ms_ == 0) stale_nack_marker_ms_ = now_ms;
  // The capture time and the SSRC together tell frames apart in the lists of lost frames, so a
  // packet without a time takes the present one.
  if (packet.capture_time_ms <= 0) packet.capture_time_ms = now_ms;
  KeepIfUnacknowledged(slots_[next_index_]);
  KeepStoredOver(slots_[next_index_]);
  // The whole slot is replaced, so no counter or flag of the packet it held carries over. A
  // send_time of 0 marks a packet still waiting, which is what GrowIfNextSlotIsUnsent() tests.
  slots_[next_index_] = {.packet = std::move(packet),
                         .sequence_number = sequence_number,
                         .storage = storage,
                         .first_send_time = now_ms,
                         .send_time = sent ? now_ms : 0};
  RQSE_LOG(LS_VERBOSE) << "[PADDING] PutRtpPacket:: object " << this << " index " << next_index_
                       << slots_[next_index_] << " packet_full_ "
                       << slots_.back().packet.has_value();
  next_index_ = (next_index_ + 1) % slots_.size();
}

// Grows by half: 600 slots become 900, and a single slot becomes 2, because 1 * 3 / 2 is still 1.
// At kMaxSlots the ring stops growing and even an unsent packet is overwritten.
void RtpPacketHistory::GrowIfNextSlotIsUnsent() {
  const size_t count = slots_.size();
  const StoredPacket& next = slots_[next_index_];
  if (!next.packet || next.send_time != 0 || count >= kMaxSlots) return;
  // The new slots go between the newest packet and the oldest, which keeps the ring in order.
  Allocate(std::clamp(count * 3 / 2, count + 1, kMaxSlots));
}

RtpPacketHistory::StoredPacket* RtpPacketHistory::FindSlotOfSequenceNumber(
    uint16_t sequence_number) {
  if (slots_.empty()) return nullptr;
  const auto holds_it = [&](const StoredPacket& slot) {
    return slot.packet && slot.sequence_number == sequence_number;
  };
  // Numbers are usually consecutive, so the distance from the newest tells the slot.
  const size_t newest = (next_index_ + slots_.size() - 1) % slots_.size();
  // The subtraction wraps at 16 bits. With 8 slots and the newest, number 1, in slot 2, a search
  // for 65534 gives distance 3 and slot (2 + 8 - 3) % 8 = 7.
  const uint16_t distance = slots_[newest].sequence_number - sequence_number;
  if (distance < slots_.size()) {
    StoredPacket& guess = slots_[(newest + slots_.size() - distance) % slots_.size()];
    if (holds_it(guess)) return &guess;
  }
  // Gaps in the numbers and packets stored out of order shift the positions, so a wrong guess
  // costs a pass over the ring instead of a miss.
  const auto found = std::ranges::find_if(slots_, holds_it);
  return found == slots_.end() ? nullptr : &*found;
}

// A refused NACK still leaves traces that later calls depend on: the packet stays marked as asked
// for, and a refusal by CountResend() has already been counted.
std::optional<RtpPacketToSend> RtpPacketHistory::GetPacketAndSetSendTime(
    uint16_t sequence_number, int64_t min_elapsed_time_ms, bool retransmit, bool log_resend) {
  const std::lock_guard lock(lock_);
  StoredPacket* slot = FindSlotOfSequenceNumber(sequence_number);
  const int64_t now_ms = clock_->NowMs();
  if (slot == nullptr) {
    RQSE_LOG(LS_VERBOSE) << "ResendPacket No match for getting seqNum " << sequence_number
                         << " min_elapsed " << min_elapsed_time_ms << " is_retrx " << retransmit;
    // Only a NACK shows that the receiver still misses a packet that was stored over; a failed
    // lookup for the pacer or padding says nothing about that.
    if (retransmit && min_elapsed_time_ms > 0) {
      NoteNackOfStoredOver(sequence_number, min_elapsed_time_ms, now_ms);
    }
    return std::nullopt;
  }
  const bool is_nack = min_elapsed_time_ms > 0;
  // The marker moves to now, so packets stored up to then cannot raise the flag again. With the
  // marker at 1000, a packet stored at 5000 and asked for at 5800 raises it; one stored at 5100
  // and asked for at 5850 does not, as the marker is then 5800.
  if (is_nack && slot->first_send_time > stale_nack_marker_ms_ &&
      now_ms - slot->first_send_time > kStaleNackAgeMs) {
    stale_nack_flag_ = true;
    stale_nack_marker_ms_ = now_ms;
  }
  // Read before the next line sets it, so that the first NACK of a thrown-out packet is merely
  // refused and the second reports its frame.
  const bool asked_before = slot->nacked;
  slot->nacked = slot->nacked || is_nack;
  // Taken before the flag and the time change below, but put into the slot only once the resend is
  // granted.
  const StoredPacket::BeforeResend before{slot->send_time, slot->has_been_retransmitted};
  // A NACK that is refused must not leave an earlier resend for ForgetResend() to undo.
  if (is_nack) slot->before_resend.reset();
  if (retransmit) {
    if (!MayRetransmit(*slot, min_elapsed_time_ms, now_ms)) {
      // Asked for again after the pacer threw out what was stored before it: no NACK will ever
      // be answered, so the receiver never gets the frame whole.
      if (is_nack && asked_before && IsThrownOutOfPacer(*slot)) NoteNeverDelivered(*slot);
      return std::nullopt;
    }
    slot->has_been_retransmitted = true;
  }
  // Sends for the pacer and as padding skip CountResend(), so neither its limit nor its timeout
  // applies to them.
  if (!is_nack) {
    ++slot->total_send_count;
  } else if (!CountResend(*slot, log_resend, now_ms)) {
    return std::nullopt;
  }
  if (slot->arrived) {
    RQSE_LOG(LS_VERBOSE) << "[PADDING] GetPacketAndSetSendTime:: object " << this << " retransmit "
                         << retransmit << " min_elapsed_time_ms " << min_elapsed_time_ms << *slot
                         << " diff " << now_ms - slot->first_send_time;
  }
  // MayRetransmit() measures the wait before the next resend from here. A time other than 0 also
  // lets the slot be stored over without growing the ring.
  slot->send_time = now_ms;
  if (is_nack && retransmit) slot->before_resend = before;
  return slot->packet;
}

// Both fields go back because MayRetransmit() makes a NACK wait only if has_been_retransmitted is
// set, counting from send_time. Clearing the saved state makes a second call do nothing, so
// send_cnt drops once for one resend.
void RtpPacketHistory::ForgetResend(uint16_t sequence_number) {
  const std::lock_guard lock(lock_);
  StoredPacket* const slot = FindSlotOfSequenceNumber(sequence_number);
  if (slot == nullptr || !slot->before_resend) return;
  slot->send_time = slot->before_resend->send_time;
  slot->has_been_retransmitted = slot->before_resend->has_been_retransmitted;
  --slot->send_cnt;
  slot->before_resend.reset();
}

// The wait applies only between resends, so the first NACK passes it however soon it follows the
// first send.
bool RtpPacketHistory::MayRetransmit(const StoredPacket& slot, int64_t min_elapsed_time_ms,
                                     int64_t now_ms) const {
  if (slot.has_been_retransmitted && now_ms - slot.send_time < min_elapsed_time_ms) {
    RQSE_LOG(LS_VERBOSE) << "ResendPacket retrun  min_elapsed_time_ms" << min_elapsed_time_ms;
    return false;
  }
  if (IsThrownOutOfPacer(slot)) {
    RQSE_LOG(LS_VERBOSE) << "nack: skip pkt for video queue delete, pkt->first_send_time:"
                         << slot.first_send_time
                         << ", last_queue_delete_time:" << last_queue_delete_time_;
    return false;
  }
  return slot.storage != Storage::kDontRetransmit;
}

// Without enable_bbr no packet counts as thrown out. Equality is included, so a packet stored in
// the same millisecond as the deletion is treated as gone.
bool RtpPacketHistory::IsThrownOutOfPacer(const StoredPacket& slot) const {
  return Gray().enable_bbr && slot.first_send_time <= last_queue_delete_time_;
}

// The age runs from when the packet was stored, not from its last send: with a timeout of 1000 ms,
// a packet stored 1001 ms ago is refused even if a copy left a moment ago.
bool RtpPacketHistory::CountResend(StoredPacket& slot, bool log_resend, int64_t now_ms) {
  const int64_t age_ms = now_ms - slot.first_send_time;
  ++slot.send_cnt;
  if (log_resend) {
    RQSE_LOG(LS_VERBOSE) << "#arq_res ResendPkt sn " << slot.sequence_number << " cnt  "
                         << slot.send_cnt << " time_frome_first_send " << age_ms << " handle_p "
                         << this;
  }
  const bool too_old = age_ms > engine_state_->resend_timeout_ms;
  if (slot.send_cnt > kMaxLimitedResends && engine_state_->limit_resends_enabled) {
    RQSE_LOG(LS_VERBOSE) << "nack: skip seq " << slot.sequence_number
                         << " for send_cnt:" << slot.send_cnt;
    // Refused for either reason, a packet asked for past its age never reaches the receiver.
    if (too_old) NoteNeverDelivered(slot);
    return false;
  }
  if (too_old) {
    RQSE_LOG(LS_VERBOSE) << "nack: skip seq " << slot.sequence_number << " for timeout:";
    NoteNeverDelivered(slot);
    return false;
  }
  return true;
}

// Once a packet: the receiver asks for a missing packet again and again until it gives it up.
void RtpPacketHistory::NoteNeverDelivered(StoredPacket& slot) {
  if (std::exchange(slot.noted_never_delivered, true)) return;
  too_late_to_resend_.push_back({slot.packet->Ssrc(), slot.packet->capture_time_ms});
}

std::vector<RtpPacketHistory::LateFrame> RtpPacketHistory::TakeFramesTooLateToResend() {
  const std::lock_guard lock(lock_);
  return std::exchange(too_late_to_resend_, {});
}

// Consecutive calls for the same frame share one entry, whose number moves on to the latest
// packet. NoteAcknowledged() therefore drops the entry only once the acknowledgement has reached
// that packet.
void RtpPacketHistory::KeepIfUnacknowledged(const StoredPacket& slot) {
  constexpr uint16_t kMaxNumbersBehind = 0x4000;
  auto& kept = stored_over_unacknowledged_;
  // Runs at every store, even over an empty slot, since each new number can push old entries out
  // of range. Past half the 16-bit range, old numbers would start to compare as newer.
  while (!kept.empty() &&
         static_cast<uint16_t>(*highest_sequence_number_ - kept.front().newest_sequence_number) >
             kMaxNumbersBehind) {
    kept.pop_front();
  }
  // A packet already noted has had its frame reported, so keeping it here would report it twice.
  if (!slot.packet || slot.storage != Storage::kAllowRetransmission || slot.arrived ||
      slot.noted_never_delivered ||
      (highest_acknowledged_ &&
       !IsNewerSequenceNumber(slot.sequence_number, *highest_acknowledged_))) {
    return;
  }
  const LateFrame frame{slot.packet->Ssrc(), slot.packet->capture_time_ms};
  if (!kept.empty() && kept.back().frame.ssrc == frame.ssrc &&
      kept.back().frame.capture_time_ms == frame.capture_time_ms) {
    kept.back().newest_sequence_number = slot.sequence_number;
  } else {
    kept.push_back({slot.sequence_number, frame});
  }
}

// Unlike KeepIfUnacknowledged(), this also takes packets that have arrived or are already noted,
// because the record must cover the numbers a NACK may name and carry the note along.
void RtpPacketHistory::KeepStoredOver(const StoredPacket& slot) {
  // As far again behind the ring as it reaches, within what the numbers can tell apart.
  constexpr size_t kMaxNumbersBehind = 0x4000;
  // With 600 slots an entry goes once its newest number is more than 1200 behind; from 8192 slots
  // on the limit stays at 16384.
  const size_t reach = std::min(2 * slots_.size(), kMaxNumbersBehind);
  auto& kept = stored_over_;
  while (!kept.empty() && static_cast<uint16_t>(*highest_sequence_number_ -
                                                kept.front().newest_sequence_number) > reach) {
    kept.pop_front();
  }
  if (!slot.packet || slot.storage != Storage::kAllowRetransmission) return;
  const LateFrame frame{slot.packet->Ssrc(), slot.packet->capture_time_ms};
  // The numbers must also be consecutive, because an entry stands for its whole range: with a gap
  // inside, NoteNackOfStoredOver() would match a number that the entry never held.
  if (!kept.empty() && kept.back().frame.ssrc == frame.ssrc &&
      kept.back().frame.capture_time_ms == frame.capture_time_ms &&
      static_cast<uint16_t>(kept.back().newest_sequence_number + 1) == slot.sequence_number) {
    StoredOverFrame& last = kept.back();
    last.newest_sequence_number = slot.sequence_number;
    // One time and one note stand for the whole run, so a recent copy of any packet in it holds
    // the report back, and one noted packet silences the rest.
    last.last_send_time_ms = std::max(last.last_send_time_ms, slot.send_time);
    last.noted_never_delivered = last.noted_never_delivered || slot.noted_never_delivered;
    return;
  }
  kept.push_back({.first_sequence_number = slot.sequence_number,
                  .newest_sequence_number = slot.sequence_number,
                  .last_send_time_ms = slot.send_time,
                  .frame = frame,
                  .noted_never_delivered = slot.noted_never_delivered});
}

// The receiver still asks for a packet that can no longer be resent. Unless a copy that left less
// than the time a resend waits for may still be on its way, its frame never arrives whole.
void RtpPacketHistory::NoteNackOfStoredOver(uint16_t sequence_number, int64_t min_elapsed_time_ms,
                                            int64_t now_ms) {
  // Both sides are distances from the first number, so the test holds across the wrap: a run from
  // 65534 to 1 has length 3, number 0 lies at 2 and is inside, number 5 lies at 7 and is not.
  const auto holds = [sequence_number](const StoredOverFrame& kept) {
    return static_cast<uint16_t>(sequence_number - kept.first_sequence_number) <=
           static_cast<uint16_t>(kept.newest_sequence_number - kept.first_sequence_number);
  };
  const auto found = std::ranges::find_if(stored_over_.rbegin(), stored_over_.rend(), holds);
  if (found == stored_over_.rend() || found->noted_never_delivered ||
      now_ms - found->last_send_time_ms < min_elapsed_time_ms) {
    return;
  }
  found->noted_never_delivered = true;
  too_late_to_resend_.push_back(found->frame);
}

// The acknowledged number only moves forward, so a late or reordered report does not take it back,
// and one number acknowledges everything before it. Both callers already hold the lock.
void RtpPacketHistory::NoteAcknowledged(uint16_t sequence_number) {
  // A number past the newest stored is no packet of ours.
  if (!highest_sequence_number_ ||
      IsNewerSequenceNumber(sequence_number, *highest_sequence_number_)) {
    return;
  }
  if (!highest_acknowledged_ || IsNewerSequenceNumber(sequence_number, *highest_acknowledged_)) {
    highest_acknowledged_ = sequence_number;
  }
  auto& kept = stored_over_unacknowledged_;
  while (!kept.empty() &&
         !IsNewerSequenceNumber(kept.front().newest_sequence_number, *highest_acknowledged_)) {
    kept.pop_front();
  }
}

void RtpPacketHistory::OnReportedHighestSequenceNumber(uint16_t sequence_number) {
  const std::lock_guard lock(lock_);
  NoteAcknowledged(sequence_number);
}

bool RtpPacketHistory::AwaitsAcknowledgement() const {
  const std::lock_guard lock(lock_);
  return highest_acknowledged_ && highest_sequence_number_ &&
         IsNewerSequenceNumber(*highest_sequence_number_, *highest_acknowledged_);
}

// The stored-over entries come first because they are older than what the ring holds. They give
// one entry for a run of packets of a frame, while the ring gives one for each packet, so a frame
// can appear several times.
std::vector<RtpPacketHistory::LateFrame> RtpPacketHistory::TakeFramesNeverAcknowledged() {
  const std::lock_guard lock(lock_);
  std::vector<LateFrame> frames;
  if (!highest_acknowledged_) return frames;
  for (const UnacknowledgedFrame& kept : stored_over_unacknowledged_) frames.push_back(kept.frame);
  stored_over_unacknowledged_.clear();
  // Then from the oldest slot on, so that the frames come in the order they were stored.
  for (size_t i = 0; i < slots_.size(); ++i) {
    StoredPacket& slot = slots_[(next_index_ + i) % slots_.size()];
    // The exchange stands last so that a packet is marked only after passing the other tests. Once
    // marked, it is skipped here and by NoteNeverDelivered().
    if (!slot.packet || slot.storage != Storage::kAllowRetransmission || slot.arrived ||
        !IsNewerSequenceNumber(slot.sequence_number, *highest_acknowledged_) ||
        std::exchange(slot.noted_never_delivered, true)) {
      continue;
    }
    frames.push_back({slot.packet->Ssrc(), slot.packet->capture_time_ms});
  }
  return frames;
}

void RtpPacketHistory::SetLastQueueDeleteTime(int64_t time_ms) {
  const std::lock_guard lock(lock_);
  if (!slots_.empty()) last_queue_delete_time_ = time_ms;
}

bool RtpPacketHistory::TakeStaleNackFlag() {
  const std::lock_guard lock(lock_);
  return std::exchange(stale_nack_flag_, false);
}

template <typename Visitor>
void RtpPacketHistory::VisitRecent(int64_t window_ms, Visitor visit) {
  const int64_t oldest_ms = clock_->NowMs() - window_ms;
  // Packets get older on the way back from next_index_, so the first one outside the window ends
  // the walk. So does the first empty slot, as unused slots lie behind the oldest packet.
  for (size_t age = 1; age <= slots_.size(); ++age) {
    StoredPacket& slot = slots_[(next_index_ + slots_.size() - age) % slots_.size()];
    if (!slot.packet || slot.first_send_time < oldest_ms || !visit(slot)) return;
  }
}

std::vector<uint16_t> RtpPacketHistory::GetBestRetranPaddingSN(int32_t bytes, int32_t rtt_ms) {
  const std::lock_guard lock(lock_);
  std::vector<uint16_t> picks;
  int32_t left = bytes;
  VisitRecent(PaddingWindowMs(rtt_ms), [&](StoredPacket& slot) {
    // Each counted NACK raises send_cnt and each pick raises pad_resend_cnt, so a packet resent
    // twice can be picked by two calls, though only once in a single call.
    if (left > 0 && slot.has_been_retransmitted && slot.send_cnt > slot.pad_resend_cnt) {
      ++slot.pad_resend_cnt;
      picks.push_back(slot.sequence_number);
      // Can go below zero, as packets are taken whole: for 1000 bytes and packets of 600, two are
      // picked and -200 is left.
      left -= slot.packet->PayloadSize();
    }
    return left > 0;
  });
  LogPicks("[LS_VERBOSE] GetBestRetranPaddingSN", "mode retran", picks, bytes, left);
  return picks;
}

std::vector<uint16_t> RtpPacketHistory::GetBestMediaPaddingSN(int32_t bytes, int32_t rtt_ms) {
  const std::lock_guard lock(lock_);
  std::vector<uint16_t> picks;
  int32_t left = bytes;
  // In pass n a packet qualifies if it was used fewer than n times. For 2000 bytes and three
  // unused packets of 400, pass 1 picks all three and pass 2 the two newest. The counts outlast
  // the call, so a packet is picked at most 10 times while it stays in the ring.
  for (int32_t pass = 1; pass <= kMaxMediaPaddingUses && left > 0; ++pass) {
    VisitRecent(PaddingWindowMs(rtt_ms), [&](StoredPacket& slot) {
      if (slot.arrived) return false;  // And so, we take it, has everything older.
      // Resent packets are left to GetBestRetranPaddingSN(). A total_send_count of 0 means that no
      // call other than a NACK has fetched the packet yet.
      if (!slot.has_been_retransmitted && slot.total_send_count > 0 && slot.pad_media_cnt < pass) {
        ++slot.pad_media_cnt;
        picks.push_back(slot.sequence_number);
        left -= slot.packet->PayloadSize();
      }
      return left > 0;
    });
  }
  LogPicks("[PADDING] GetBestMediaPaddingSN", "media", picks, bytes, left);
  return picks;
}

std::vector<RtpPacketToSend> RtpPacketHistory::GetBestFittingPackets(int32_t bytes) {
  const std::lock_guard lock(lock_);
  if (bytes < kMinPaddingBytes || slots_.empty()) {
    RQSE_LOG(LS_VERBOSE) << "[PADDING] GetBestFittingPackets error packretet_length " << bytes;
    return {};
  }
  RefreshPaddingCandidate();
  if (!padding_candidate_) return {};
  const size_t size = padding_candidate_->PayloadSize();
  // Rounds up: 1000 bytes with a candidate of 400 give 3 packets. The size cannot be 0, because
  // RefreshPaddingCandidate() takes only packets with a payload.
  const size_t count = (bytes + size - 1) / size;
  RQSE_LOG(LS_VERBOSE) << "[PADDING] find packet list bestfit : want packet_length " << bytes
                       << " find packet length " << count * size
                       << " [sn:" << padding_candidate_->SequenceNumber() << ",size:" << size
                       << "],";
  return std::vector(count, *padding_candidate_);
}

// The candidate is held apart from the ring, so it outlives its slot. Until it is due for renewal,
// a larger packet stored meanwhile is not considered.
void RtpPacketHistory::RefreshPaddingCandidate() {
  const int64_t now_ms = clock_->NowMs();
  const uint16_t lag = highest_sequence_number_.value_or(0) -
                       (padding_candidate_ ? padding_candidate_->SequenceNumber() : 0);
  if (now_ms <= candidate_refresh_time_ms_ + kCandidateLifetimeMs && lag <= kMaxCandidateLag)
    return;

  candidate_refresh_time_ms_ = now_ms;
  padding_candidate_.reset();
  VisitRecent(kCandidateLifetimeMs, [&](const StoredPacket& slot) {
    // Strictly larger, so of equal sizes the newest wins, being visited first.
    if (slot.packet->PayloadSize() > (padding_candidate_ ? padding_candidate_->PayloadSize() : 0)) {
      padding_candidate_ = slot.packet;
    }
    return true;
  });
}

std::optional<RtpPacketToSend> RtpPacketHistory::GetClosestSizedPacket(size_t bytes) const {
  const std::lock_guard lock(lock_);
  if (bytes < kMinPaddingBytes || slots_.empty()) return std::nullopt;
  const auto distance = [bytes](const StoredPacket& slot) {
    // The greatest possible distance puts empty slots last, so one is chosen only if the ring
    // holds no packet, and its empty optional is then the result.
    if (!slot.packet) return SIZE_MAX;
    return std::max(bytes, slot.packet->Size()) - std::min(bytes, slot.packet->Size());
  };
  return std::ranges::min_element(slots_, {}, distance)->packet;
}

void RtpPacketHistory::OnPacketArrive(std::span<const PacketArrivalRecord> records) {
  const std::lock_guard lock(lock_);
  RQSE_LOG(LS_VERBOSE) << "[PADDING]OnPacketArrive::   START";
  for (const PacketArrivalRecord& record : records) {
    // Comes before the lookup, so a packet that has already left the ring still counts as
    // acknowledged.
    NoteAcknowledged(record.sequence_number);
    StoredPacket* slot = FindSlotOfSequenceNumber(record.sequence_number);
    if (slot == nullptr) continue;
    slot->arrived = true;
    RQSE_LOG(LS_VERBOSE) << "[PADDING] OnPacketArrive:: object " << this << " packet.ssrc "
                         << record.ssrc << *slot << " diff "
                         << slot->send_time - slot->first_send_time;
  }
  RQSE_LOG(LS_VERBOSE) << "[PADDING]OnPacketArrive::   END";
}

// The lock must have been held since the picks were made: that keeps each picked number in the
// ring, so the lookup below can be dereferenced without a test.
void RtpPacketHistory::LogPicks(std::string_view search, std::string_view kind,
                                std::span<const uint16_t> picks, int32_t wanted, int32_t left) {
  RQSE_LOG(LS_VERBOSE) << search << " this " << this << " ret " << (picks.empty() ? -1 : 0)
                       << " prev_index_ " << next_index_ << " want packet_length " << wanted
                       << " left_bytes " << left;
  if (picks.empty() || !IsVerboseLogOn()) return;
  std::ostringstream list;
  for (const uint16_t sequence_number : picks) {
    const StoredPacket& slot = *FindSlotOfSequenceNumber(sequence_number);
    list << "[sn:" << sequence_number << ",diff:" << clock_->NowMs() - slot.first_send_time
         << ",tot_cnt:" << slot.total_send_count << ",resend_cnt:" << slot.send_cnt
         << ",pad_media_cnt:" << slot.pad_media_cnt << ",pad_resend_cnt:" << slot.pad_resend_cnt
         << ",size:" << slot.packet->PayloadSize() << "],";
  }
  RQSE_LOG(LS_VERBOSE) << "[PADDING] find packet list " << kind << " : want packet_length "
                       << wanted << " find packet length " << wanted - left << " left_bytes "
                       << left << " packet counts " << picks.size()
                       << " padding_pack_count:" << list.str();
}

}  // namespace rtqos
