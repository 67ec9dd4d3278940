#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "realtime/common/rtp_packet_sender.h"

namespace rtqos::paced_sender {

inline constexpr int32_t kTemporalLayerCount = 3;

struct QueuedPacket : PacedPacket, PacedFrameInfo {
  bool IsAudio() const {
    return frame_type == FrameType::kAudioSpeech || frame_type == FrameType::kAudioComfortNoise;
  }
  bool IsVideo() const {
    return frame_type == FrameType::kVideoKey || frame_type == FrameType::kVideoDelta;
  }
  bool IsKeyOrLtr() const { return frame_type == FrameType::kVideoKey || is_ltr_recovery; }

  int64_t enqueue_time_ms = 0;
  uint64_t enq_order = 0;  // Counts across all the queues of a pacer.
};

// What went into or out of a queue, by the class of its frames.
struct Traffic {
  struct Amount {
    int64_t bytes = 0;
    int64_t frames = 0;
  };

  void Add(const QueuedPacket& packet);
  int64_t bytes() const { return key_or_ltr.bytes + base_layer.bytes + upper_layers.bytes; }
  int64_t frames() const { return key_or_ltr.frames + base_layer.frames + upper_layers.frames; }

  Amount key_or_ltr;
  Amount base_layer;
  Amount upper_layers;  // Also packets without a layer.
};

// A video frame, told apart from the others of its stream by its capture time.
struct DiscardedFrame {
  uint32_t ssrc = 0;
  int64_t capture_time_ms = 0;
};

// Remembers dropped packets for a few seconds, so that they are not resent either.
class DropMap {
 public:
  void AddToDropMap(const QueuedPacket& packet, int64_t now_ms);
  bool WasDropped(const QueuedPacket& packet, int64_t now_ms);

 private:
  struct Entry {
    FrameType frame_type;
    size_t bytes;
    int64_t drop_time_ms;
  };

  // Does its work once a second at most.
  void ClearOldDropMap(int64_t now_ms);

  std::map<uint32_t, std::map<uint16_t, Entry>> streams_;
  int64_t last_clean_ms_ = 0;
};

// One queue of the pacer: by priority, then retransmissions first, then by capture time, then in
// order of arrival. Used under the pacer's lock.
class PacketQueue {
 public:
  using Handle = std::list<QueuedPacket>::const_iterator;

  // While `enable_pace_sender_no_dup` is on, a packet that is already queued is ignored.
  void Push(const QueuedPacket& packet);

  // The next packet to send. It stays valid, and counted, until it is put back or removed.
  Handle TakeTop();
  void PutBack(Handle packet) { heap_.push(packet); }
  void Remove(Handle packet);
  // Removes a packet that is not to be sent, and notes the frame of a video packet's first send.
  void Discard(Handle packet);
  // Discards every packet.
  void RemoveAll();
  // Of these streams, a taken packet too.
  size_t CountOf(std::span<const uint32_t> ssrcs) const;
  // Removes every packet of these streams, and returns them in the order in which they would have
  // left. Not while a packet is taken.
  std::vector<QueuedPacket> TakeAllOf(std::span<const uint32_t> ssrcs);

  // Of layer 0, key frames and recovery frames are kept.
  void DropTemporalLayer(int32_t tid, int64_t now_ms);
  bool WasDropped(const QueuedPacket& packet, int64_t now_ms) {
    return dropped_.WasDropped(packet, now_ms);
  }

  // These three leave out a packet that has been taken.
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  int64_t OldestAgeMs(int64_t now_ms) const;

  int64_t queued_bytes() const { return queued_bytes_; }
  int64_t AverageQueueTimeMs(int64_t now_ms) const;

  // The frames of the video first sends discarded since the last call, one entry a packet.
  std::vector<DiscardedFrame> TakeDiscarded() { return std::exchange(discarded_, {}); }

  // Since the last call.
  Traffic TakeTrafficIn() { return std::exchange(in_, {}); }
  Traffic TakeTrafficOut() { return std::exchange(out_, {}); }

 private:
  struct LeavesLater {
    bool operator()(Handle a, Handle b) const;
  };

  // The copies of one audio resend are not duplicates of each other.
  struct ResendCopies {
    int64_t resend_no;
    int count;
  };

  using PacketId = std::pair<uint32_t, uint16_t>;
  using DupeSet = std::map<PacketId, ResendCopies>;

  DupeSet& DupeSetOf(const QueuedPacket& packet);
  bool AddToDupeSet(const QueuedPacket& packet);
  void RemoveFromDupeSet(const QueuedPacket& packet);
  void Count(const QueuedPacket& packet, int change);

  std::list<QueuedPacket> packets_;  // Oldest first.
  std::priority_queue<Handle, std::vector<Handle>, LeavesLater> heap_;
  int64_t queued_bytes_ = 0;
  int64_t enqueue_time_sum_ms_ = 0;
  std::array<int, kTemporalLayerCount> layer_counts_{};
  int t0_not_key_not_ltr_count_ = 0;
  Traffic in_;
  Traffic out_;
  DupeSet dupe_set_;
  DupeSet audio_resend_dupe_set_;
  DropMap dropped_;
  std::vector<DiscardedFrame> discarded_;
};

}  // namespace rtqos::paced_sender
