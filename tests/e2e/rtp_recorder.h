#pragma once

#include <fstream>
#include <string>

#include "e2e/recording.h"
#include "support/rtp_receiver_peer.h"

namespace nexo::test {

// Writes the frames of one real-time session to an FLV file, so that it can be judged like an RTMP
// recording. In this protocol the time stamps of sound and picture count from the same instant. The
// sound must be at 48000 Hz. Not thread-safe.
class RtpRecorder {
 public:
  explicit RtpRecorder(std::string path);

  void Add(const RtpReceiverPeer::Frame& frame);
  bool has_video() const { return has_video_; }
  Recording Finish();

 private:
  const std::string path_;
  std::ofstream file_;
  bool has_video_ = false;
};

}  // namespace nexo::test
