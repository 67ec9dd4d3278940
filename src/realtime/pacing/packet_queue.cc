/*
 * Stores packets in a list in order of arrival, while a heap of handles into that list decides
 * which leaves next. Push() adds to both. TakeTop() takes from the heap only, so its caller must
 * go on to put the packet back, remove it or discard it. Running totals and the sets of queued
 * numbers change with each push and removal, so they can be read without a walk. Layer drops are
 * also remembered for a few seconds. Nothing here locks, so callers must keep calls apart.
 */
#include "realtime/pacing/packet_queue.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos::paced_sender {
namespace {

constexpr int64_t kDropMapCleanIntervalMs = 1000;
// Checked only when a sweep runs, so an entry can outlive this by a second or more. The size
// limits below can likewise be exceeded between sweeps.
constexpr int64_t kDropMemoryMs = 3000;
constexpr size_t kMaxDropMapStreams = 10;
constexpr size_t kMaxDropsPerStream = 2000;

bool IsAudioResend(const QueuedPacket& packet) { return packet.IsAudio() && packet.retransmission; }

// For an upper layer everything goes. For layer 0, key and long-term reference frames are spared.
// Packets without a layer never match.
bool IsDroppedWithLayer(const QueuedPacket& packet, int32_t tid) {
  return packet.tid == tid && (tid > 0 || !packet.IsKeyOrLtr());
}

// Logs a layer drop whose outcome differs from the layers' counts before it. Packets without a
// layer stay, although they may depend on what was dropped, and are counted in no layer.
void CheckLayerDrop(int32_t tid, size_t dropped, size_t kept,
                    const std::array<int, kTemporalLayerCount>& counts, int base_deltas) {
  // With counts of 5, 3 and 2 and 4 base packets that may go, dropping layer 0 should drop 4 and
  // keep 6, and dropping layer 1 should drop 3 and keep 7.
  const int expected_dropped = tid == 0 ? base_deltas : counts[tid];
  const int expected_kept = counts[0] + counts[1] + counts[2] - expected_dropped;
  if (std::cmp_equal(dropped, expected_dropped) && std::cmp_equal(kept, expected_kept)) return;
  switch (tid) {
    case 2:
      RQSE_LOG(LS_INFO) << "[CC][PACER]drop t2 error drop count:" << dropped
                        << " t2count:" << counts[2] << " not drop count:" << kept
                        << " t0+t1 count:" << counts[0] + counts[1];
      break;
    case 1:
      RQSE_LOG(LS_INFO) << "[CC][PACER]drop t1 error drop count:" << dropped
                        << " t1count:" << counts[1] << " not drop count:" << kept
                        << " t0+t2 count:" << counts[0] + counts[2];
      break;
    default:
      RQSE_LOG(LS_INFO) << "[CC][PACER]drop t0 not key error drop count:" << dropped
                        << " t0_not_key_ltr_count_tmp:" << base_deltas << " not drop count:" << kept
                        << " t2+t1 " << counts[1] + counts[2] << " t0 " << counts[0]
                        << " t0 not ltr:" << base_deltas;
      break;
  }
}

}  // namespace

// A frame is counted by the packet that ends it, so four packets of one frame add one frame. Key
// and reference frames are sorted out first, whatever their layer. Packets without a layer fall
// under the upper layers.
void Traffic::Add(const QueuedPacket& packet) {
  Amount& amount = packet.IsKeyOrLtr() ? key_or_ltr : packet.tid == 0 ? base_layer : upper_layers;
  amount.bytes += static_cast<int64_t>(packet.bytes);
  amount.frames += packet.frame_end;
}

void DropMap::AddToDropMap(const QueuedPacket& packet, int64_t now_ms) {
  streams_[packet.ssrc][packet.sequence_number] = {packet.frame_type, packet.bytes, now_ms};
  ClearOldDropMap(now_ms);
}

// The number alone is not enough, because sequence numbers wrap after 65,536. Frame type and size
// must match too.
bool DropMap::WasDropped(const QueuedPacket& packet, int64_t now_ms) {
  ClearOldDropMap(now_ms);
  const auto stream = streams_.find(packet.ssrc);
  if (stream == streams_.end()) return false;
  const auto entry = stream->second.find(packet.sequence_number);
  return entry != stream->second.end() && entry->second.frame_type == packet.frame_type &&
         entry->second.bytes == packet.bytes;
}

// Sweeps at most about once a second, so that calling it for each packet stays cheap. Streams left
// empty are erased at the end, or they would count towards the stream limit.
void DropMap::ClearOldDropMap(int64_t now_ms) {
  if (now_ms - last_clean_ms_ <= kDropMapCleanIntervalMs) return;
  last_clean_ms_ = now_ms;

  if (streams_.size() > kMaxDropMapStreams) {
    RQSE_LOG(LS_INFO) << "[CC][PACER]ClearOldDropMap too big size " << streams_.size();
    streams_.clear();
  }
  for (auto& [ssrc, drops] : streams_) {
    if (drops.size() > kMaxDropsPerStream) {
      RQSE_LOG(LS_INFO) << "[CC][PACER]ClearOldDropMap buffer too big clear all ssrc:" << ssrc
                        << " size:" << drops.size();
      drops.clear();
    }
    std::erase_if(
        drops, [&](const auto& drop) { return now_ms - drop.second.drop_time_ms > kDropMemoryMs; });
  }
  std::erase_if(streams_, [](const auto& stream) { return stream.second.empty(); });
}

// The heap keeps its greatest element on top, so the comparison is reversed to put the lowest rank
// there. Within a priority, resends go before first sends, then the earlier capture, then the
// earlier arrival. A resend captured at 900 leaves before a first send captured at 500.
bool PacketQueue::LeavesLater::operator()(Handle a, Handle b) const {
  const auto rank = [](Handle p) {
    return std::tuple(p->priority, !p->retransmission, p->capture_time_ms, p->enq_order);
  };
  return rank(a) > rank(b);
}

void PacketQueue::Push(const QueuedPacket& packet) {
  // Refuses before the list, the heap or the totals are touched, so a duplicate leaves no trace.
  if (Gray().enable_pace_sender_no_dup && !AddToDupeSet(packet)) {
    RQSE_LOG(LS_VERBOSE) << "PacketQueue::Push failed, can not "
                         << (IsAudioResend(packet) ? "AddToAudioResendDupeSet " : "AddtoDupeSet ")
                         << " priori " << static_cast<int>(packet.priority) << " ssrc "
                         << packet.ssrc << " sn " << packet.sequence_number << " is_retrx "
                         << packet.retransmission << " enq_order " << packet.enq_order;
    return;
  }
  heap_.push(packets_.insert(packets_.end(), packet));
  Count(packet, +1);
  in_.Add(packet);
}

// The queue must not be empty. The packet stays in the list and in all totals until Remove().
PacketQueue::Handle PacketQueue::TakeTop() {
  const Handle top = heap_.top();
  heap_.pop();
  return top;
}

// The handle must be off the heap already, or the heap would keep one to an erased packet. The
// erase comes last because the steps before it read the packet.
void PacketQueue::Remove(Handle packet) {
  // Whatever the switch says by now: an entry left behind would refuse its number for ever.
  RemoveFromDupeSet(*packet);
  Count(*packet, -1);
  out_.Add(*packet);
  packets_.erase(packet);
}

// Resends are not noted, as their frame has already left once. The note is made before Remove()
// destroys the packet.
void PacketQueue::Discard(Handle packet) {
  if (packet->IsVideo() && !packet->retransmission) {
    discarded_.push_back({packet->ssrc, packet->capture_time_ms});
  }
  Remove(packet);
}

void PacketQueue::RemoveAll() {
  while (!empty()) Discard(TakeTop());
}

// Walks the list and not the heap, so a packet that is just being sent is counted too.
size_t PacketQueue::CountOf(std::span<const uint32_t> ssrcs) const {
  return std::ranges::count_if(packets_, [&](const QueuedPacket& packet) {
    return std::ranges::find(ssrcs, packet.ssrc) != ssrcs.end();
  });
}

// The heap is swapped out and refilled with what stays. Putting packets back into the heap being
// emptied would bring them up again without end. Packets are returned in the order in which they
// would have left.
std::vector<QueuedPacket> PacketQueue::TakeAllOf(std::span<const uint32_t> ssrcs) {
  std::vector<QueuedPacket> taken;
  for (auto pending = std::exchange(heap_, {}); !pending.empty();) {
    const Handle packet = pending.top();
    pending.pop();
    if (std::ranges::find(ssrcs, packet->ssrc) == ssrcs.end()) {
      PutBack(packet);
      continue;
    }
    taken.push_back(*packet);
    Remove(packet);
  }
  return taken;
}

void PacketQueue::DropTemporalLayer(int32_t tid, int64_t now_ms) {
  if ((tid == 0 ? t0_not_key_not_ltr_count_ : layer_counts_[tid]) == 0) {
    RQSE_LOG(LS_VERBOSE) << "drop tid but is not frame not drop tid:" << tid << " count:" << size()
                         << " t_count:" << layer_counts_[tid] << " t0:" << layer_counts_[0]
                         << " t1:" << layer_counts_[1] << " t2:" << layer_counts_[2]
                         << " t0_not_key_not_ltr_count_:" << t0_not_key_not_ltr_count_;
    return;
  }

  // What the pass should find: the layers' counts before it.
  const std::array<int, kTemporalLayerCount> counts = layer_counts_;
  const int base_deltas = t0_not_key_not_ltr_count_;
  size_t dropped = 0;
  for (auto pending = std::exchange(heap_, {}); !pending.empty();) {
    const Handle packet = pending.top();
    pending.pop();
    if (IsDroppedWithLayer(*packet, tid)) {
      dropped_.AddToDropMap(*packet, now_ms);
      Discard(packet);
      ++dropped;
    } else {
      PutBack(packet);
    }
  }
  const size_t kept = size();
  RQSE_LOG(LS_VERBOSE) << "drop tid:" << tid << " drop count:" << dropped
                       << " not drop count:" << kept;

  CheckLayerDrop(tid, dropped, kept, counts, base_deltas);
}

// Packets are appended as they arrive, so the front one has waited longest.
int64_t PacketQueue::OldestAgeMs(int64_t now_ms) const {
  return empty() ? 0 : now_ms - packets_.front().enqueue_time_ms;
}

// Uses the sum of the enqueue times: at 1000, with packets queued at 700 and 900, it is (2000 -
// 1600) / 2 = 200 ms.
int64_t PacketQueue::AverageQueueTimeMs(int64_t now_ms) const {
  const int64_t count = std::ssize(packets_);
  return empty() ? 0 : (now_ms * count - enqueue_time_sum_ms_) / count;
}

// With a set of their own, audio resends can wait beside the first send of the same number. A
// video resend shares the set and is refused while that first send is queued.
PacketQueue::DupeSet& PacketQueue::DupeSetOf(const QueuedPacket& packet) {
  return IsAudioResend(packet) ? audio_resend_dupe_set_ : dupe_set_;
}

bool PacketQueue::AddToDupeSet(const QueuedPacket& packet) {
  const auto [entry, is_new] = DupeSetOf(packet).try_emplace(
      PacketId{packet.ssrc, packet.sequence_number}, ResendCopies{packet.resend_no, 0});
  ResendCopies& copies = entry->second;
  // Copies of an audio resend are let in if they belong to the same round. With `resend_no` 1
  // queued twice, the count is 2, and number 2 is refused until both have left.
  if (!is_new && !(IsAudioResend(packet) && copies.resend_no == packet.resend_no)) return false;
  ++copies.count;
  return true;
}

void PacketQueue::RemoveFromDupeSet(const QueuedPacket& packet) {
  DupeSet& set = DupeSetOf(packet);
  const auto entry = set.find({packet.ssrc, packet.sequence_number});
  // The entry may be missing, as packets pushed while the switch was off were never added. The
  // number is free again once its last copy leaves.
  if (entry != set.end() && --entry->second.count == 0) set.erase(entry);
}

// `change` is +1 on Push() and -1 on Remove(). Both must see the same packet values, or the totals
// drift.
void PacketQueue::Count(const QueuedPacket& packet, int change) {
  queued_bytes_ += change * static_cast<int64_t>(packet.bytes);
  enqueue_time_sum_ms_ += change * packet.enqueue_time_ms;
  // The range check keeps packets without a layer from indexing outside the array.
  if (packet.tid >= 0 && packet.tid < kTemporalLayerCount) layer_counts_[packet.tid] += change;
  if (IsDroppedWithLayer(packet, 0)) t0_not_key_not_ltr_count_ += change;
}

}  // namespace rtqos::paced_sender
