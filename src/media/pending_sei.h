#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "media/packet.h"

namespace avcore {

// Whose data an SEI message carries. Players tell the two apart by the message's UUID.
enum class SeiSource { kApplication, kDelayReport };

// Which frames carry an SEI message.
struct SeiRules {
  int repeat_count = 1;
  int delay_ms = 0;
  bool key_frames_only = false;
  SeiSource source = SeiSource::kApplication;
};

// The one user-data SEI message that waits for a pusher's next video frames. The engine's thread
// sets it while the pusher's takes it, so any thread may call.
class PendingSei {
 public:
  static constexpr size_t kMaxDataSize = 4000;

  struct Insertion {
    std::vector<uint8_t> bytes;  // A NAL unit behind its 4-byte length; empty for "nothing".
    bool first_use = false;
    SeiSource source = SeiSource::kApplication;
    uint64_t message = 0;  // Which message set it came from.
  };

  // Replaces the waiting message. Refuses, and changes nothing, if `data` is empty or too long.
  bool Set(std::span<const uint8_t> data, const SeiRules& rules);
  void Clear();

  // What to put in front of a frame. Each insertion uses up one repeat.
  Insertion Take(bool key_frame, VideoPacketCodec codec);
  // Undoes the Take of an insertion whose frame did not go: its message waits for the next frames
  // again, a first use still to come, unless it has been replaced or cleared since.
  void GiveBack(const Insertion& insertion);

 private:
  std::mutex mutex_;
  std::vector<uint8_t> payload_;  // What follows the NAL header.
  SeiRules rules_ = {.repeat_count = 0};
  int64_t set_time_ms_ = 0;
  bool used_ = false;
  uint64_t messages_ = 0;  // Sets and clears so far.
};

}  // namespace avcore
