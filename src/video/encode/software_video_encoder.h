#pragma once

#include <cstdint>
#include <memory>

#include "media/encoded_video_frame.h"
#include "media/video_frame.h"

namespace h264 {
class ISVCEncoder;
struct FrameBsInfo;
}  // namespace h264

namespace avbase {

// The H.264 encoder as the pushers need it: I420 in, length-prefixed NAL units out, SPS and PPS
// inside every key frame. It follows the size of the pictures it is given. One thread at a time.
class SoftwareVideoEncoder {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int bitrate_bps = 0;
    int fps = 0;
    int gop_frames = 0;
  };

  struct Result {
    int error = 0;                             // An h264::EncoderResult.
    std::shared_ptr<EncodedVideoFrame> frame;  // Null also when rate control skips the picture.
  };

  SoftwareVideoEncoder();
  ~SoftwareVideoEncoder();

  // These two return an h264::EncoderResult, of which 0 is success.
  int Init(const Settings& settings);
  int SetBitrate(int bitrate_bps);
  // The rate at which pictures really come, so that each gets its share of the bitrate.
  void SetFrameRate(int fps);
  // Holds until a key frame has been produced.
  void RequestKeyFrame() { key_frame_wanted_ = true; }

  Result Encode(const VideoFrame& i420);

 private:
  std::shared_ptr<EncodedVideoFrame> CopyOutput(const VideoFrame& source, int64_t start_ms) const;

  Settings settings_;
  bool key_frame_wanted_ = false;
  std::unique_ptr<h264::ISVCEncoder> encoder_;  // Null after a failure that needs a new one.
  const std::unique_ptr<h264::FrameBsInfo> output_;
};

}  // namespace avbase
