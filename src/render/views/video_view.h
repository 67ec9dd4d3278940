#pragma once

#include "render/gl/yuv_texture.h"
#include "render/views/view.h"

namespace avcore {

// Draws the video frame that it was given last, from memory or from a pixel buffer: turned by the
// frame's rotation and cropped about its middle to fill the view. A frame that cannot be uploaded
// is answered with kNothingToDraw, and the picture stays as it was.
//
// 32-bit frames in memory are taken to begin with their bottom row, as GL reads pictures back; all
// other frames with their top row.
class VideoView final : public View {
 public:
  VideoView(int id, int layer);

  RenderResult onOperation(RenderOperation& operation) override;

  // Whether its last frame came in memory, in I420 and unturned, and it is drawn neither moved
  // nor mirrored, and upside down exactly when `turned_over`.
  bool drawsPlanarFrameUnmoved(bool turned_over) const;

 private:
  RenderResult render(int64_t pts) override;
  bool updateTextureMatrix() override;
  bool upload(const wend::VideoFrame& frame);

  YUVText yuv_texture_;
  YUVTextIOS buffer_texture_;
  const PlaneTextures* active_ = nullptr;  // Whichever of the two took the last frame.
  int last_width_ = 0;
  int last_height_ = 0;
  int last_rotation_ = 0;
  bool flipped_ = false;  // For a frame that begins with its bottom row.
};

}  // namespace avcore
