#pragma once

#include <cstdint>
#include <memory>

#include "media/pipeline_video_frame.h"
#include "platform/pixel_buffer.h"
#include "render/gl/glxx_target.h"

namespace avcore {

// The target that pictures for the encoder are drawn into and read from. Its pixel buffers come
// from a pool of two: rather than queue up behind a slow encoder, a picture is dropped.
class RenderTargetiOS final : public RenderTarget {
 public:
  using RenderTarget::RenderTarget;

  // Clears to cyan, which gives away what has not been drawn over.
  void BindSelf(bool clear) override;

  // Reads the bound target into a BGRA buffer, top row first. Null while both buffers are out.
  // `held_top_row_first` as for FetchYUV420P.
  platform::PixelBufferRef GetPixelBuffer(bool held_top_row_first = false);

  // Reads the bound target into a new, upright frame: for kBgra one around GetPixelBuffer(), for
  // any other format I420 in memory. Null if it has to be dropped.
  std::shared_ptr<wend::VideoFrame> ReadFrame(ImageFormat format, int64_t pts,
                                              bool held_top_row_first = false);

 private:
  std::unique_ptr<platform::PixelBufferPool> pool_;  // Made when first needed.
};

}  // namespace avcore
