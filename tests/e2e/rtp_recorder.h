#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/recording.h"
#include "support/rtp_receiver_peer.h"

namespace nexo::test {

// Turns the frames of one real-time session into an FLV file, so that it can be judged like an RTMP
// recording. As in a player, the sender reports put sound and picture on one time line. The sound
// must be at 48000 Hz. Not thread-safe.
class RtpRecorder {
 public:
  // Makes files whose paths start with `stem`.
  explicit RtpRecorder(const std::string& stem);

  void Add(const RtpReceiverPeer::Frame& frame);
  bool has_video() const { return video_.last_timestamp.has_value(); }
  Recording Finish();

 private:
  struct Track {
    uint8_t tag_type;
    double clock_rate;
    std::optional<RtpReceiverPeer::ClockPair> clock = {};  // The latest.
    std::optional<uint32_t> last_timestamp = {};
  };

  // What the spool holds before each frame's bytes. Frames wait on disk, where they do not count
  // as the process's memory.
  struct Entry {
    bool is_audio;
    bool key;
    uint32_t timestamp;
    uint32_t size;
  };

  double Seconds(const Entry& entry) const;

  const std::string path_;
  std::fstream spool_;
  Track audio_ = {8, 48000};
  Track video_ = {9, 90000};
};

}  // namespace nexo::test
