#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/pipeline_video_frame.h"
#include "video/common/i420_converter.h"

namespace avcore {

// Does on the processor what the renderer would do to a picture that is not upright or not of the
// output's size: turns it, crops its middle to the output's shape, and scales it. One thread at a
// time.
class PictureFitter {
 public:
  // I420 in video range, of this even size. Null for a picture that is not in memory.
  std::shared_ptr<wend::VideoFrame> Fit(const wend::VideoFrame& frame, int width, int height);

 private:
  I420Converter converter_;
  std::vector<uint8_t> scaled_;  // Before it is turned.
};

}  // namespace avcore
