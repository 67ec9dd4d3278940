// Two small measurements that both pusher plugins keep.

#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "media/packet.h"

namespace avcore {

// Where a picture spent its time between capture and the network.
struct PushDelayStats {
  static PushDelayStats Of(const VideoPacket& packet, int64_t sent_wall_ms);

  int pre_encode_ms = 0;
  int encode_ms = 0;
  int post_encode_ms = 0;
  int total_ms = 0;
};

// The last ten values of something, at most one a second. Not thread-safe.
class RecentValues {
 public:
  // The first call only starts the clock.
  void Sample(int value, int64_t now_ms);
  // "[1,2,3]", oldest first.
  std::string ToString() const;

 private:
  std::deque<int> values_;
  int64_t last_sample_ms_ = 0;
};

}  // namespace avcore
