#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/counted_buffer.h"
#include "media/video_color_space.h"
#include "media/video_frame.h"

namespace avbase {

enum class EncodedFrameType { kKeyFrame = 1, kOtherPicture = 2, kParameterSets = 3 };
enum class VideoCodec { kH264 = 3, kH265 = 4 };

// One access unit from a video encoder. Filled by the encoder and read-only once shared; it may be
// released on any thread.
class EncodedVideoFrame {
 public:
  struct Info {
    EncodedFrameType frame_type = EncodedFrameType::kOtherPicture;
    VideoCodec codec = VideoCodec::kH264;
    int width = 0;
    int height = 0;
    int rotation = 0;
    uint32_t ssrc = 0;  // The stream it was encoded for.
    int64_t capture_time_ms = 0;
    int64_t pts_us = 0;
    int64_t dts_us = 0;
    VideoColorSpace color_space = {};
    std::string label = {};
    CaptureTiming capture_timing = {};
    int64_t encode_start_ms = 0;
    int64_t encode_end_ms = 0;
    int8_t last_slice_qp = 0;  // H.264 only.
  };

  EncodedVideoFrame(MallocBytes payload, size_t size, Info info)
      : info_(std::move(info)), buffer_(Buffer::Adopt(std::move(payload), size)) {}
  virtual ~EncodedVideoFrame() = default;

  // A frame that differs from `source` only in its payload.
  static std::shared_ptr<EncodedVideoFrame> CloneWithPayload(const EncodedVideoFrame& source,
                                                             MallocBytes payload, size_t size) {
    return std::make_shared<EncodedVideoFrame>(std::move(payload), size, source.info_);
  }

  const Info& info() const { return info_; }
  Info& mutable_info() { return info_; }
  bool IsKeyFrame() const { return info_.frame_type == EncodedFrameType::kKeyFrame; }

  // Null for a frame without payload.
  const uint8_t* data() const { return buffer_->data(); }
  size_t size() const { return buffer_->size(); }
  std::span<const uint8_t> bytes() const { return buffer_->bytes(); }
  const BufferRef& buffer() const { return buffer_; }

 private:
  Info info_;
  BufferRef buffer_;
};

}  // namespace avbase
