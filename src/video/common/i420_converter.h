#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/pipeline_video_frame.h"
#include "media/video_frame.h"

namespace avcore {

// Bytes in a pixel of a packed RGB format, and 1 for a planar one.
int BytesPerPixel(ImageFormat format);

// Shows any picture in memory as the encoder wants it: I420 in video range, of even size. One
// thread at a time.
class I420Converter {
 public:
  // The result borrows its planes from `frame` if it can, and else from this object until the next
  // call. Null for a texture or an unknown format.
  std::shared_ptr<avbase::VideoFrame> Convert(const wend::VideoFrame& frame);

 private:
  std::vector<uint8_t> converted_;
};

}  // namespace avcore
