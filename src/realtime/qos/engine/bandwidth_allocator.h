#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "realtime/qos/stream_type.h"

namespace rtqos {

enum class PushReason { kNotPushed = 0, kAlways = 1, kSubscribed = 2, kLargestCamera = 3 };

// What one stream asks for. Rates are bit/s.
struct bw_alloc_in_t {
  bool pushed() const { return push_reason != PushReason::kNotPushed; }
  bool pushed_video() const { return pushed() && type != StreamType::kAudio; }

  StreamType type = StreamType::kAudio;
  uint32_t profile_bps = 0;  // The most it is meant to use.
  uint32_t min_bps = 0;
  PushReason push_reason = PushReason::kNotPushed;
  uint32_t down_limit = 0;  // What its subscribers can receive; 0 for no limit.
  // What it has lately been sending.
  uint32_t sent_media = 0;
  uint32_t sent_red = 0;
  uint32_t sent_arq = 0;
  // Audio: its redundant copies, and its rate with them.
  int32_t red_cnt = 0;
  uint32_t red_br = 0;
  uint64_t tag = 0;  // Carried into the result.
};

// What one stream is given.
struct bw_alloc_out_t {
  StreamType type = StreamType::kAudio;
  uint32_t stream_bps = 0;  // Media and protection.
  double stream_ratio = 0;  // Of the total.
  double media_ratio = 0;   // Of `stream_bps`.
  uint32_t alloc_media = 0;
  uint32_t alloc_red = 0;
  uint64_t tag = 0;
  bool is_max_bitrate = false;
};

// Shares the target bitrate out among the published streams, audio first, and splits each video
// share between media and protection as the stream has lately been doing. A switch chooses between
// two algorithms at each update. Under the engine's lock.
class QosBandwidthAllocator {
 public:
  QosBandwidthAllocator();

  // Without a stream the previous results stay.
  void Update(std::span<const bw_alloc_in_t> streams, uint32_t total_bps);
  // The first result of that type; all zero if there is none.
  bw_alloc_out_t Get(StreamType type) const;
  // The first `max_count` results, in the order of the streams.
  std::vector<bw_alloc_out_t> GetAll(size_t max_count) const;

 private:
  void Allocate(std::span<const bw_alloc_in_t> streams, uint32_t total_bps);
  void AllocateLegacy(std::span<const bw_alloc_in_t> streams, uint32_t total_bps);
  // Whether a stream type has gained or lost its share since the last call.
  bool SharesChanged();

  std::vector<bw_alloc_out_t> results_;
  std::array<bool, kStreamTypeCount> had_share_{};
};

}  // namespace rtqos
