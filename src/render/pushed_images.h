#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/render_requests.h"
#include "render/canvas/canvas.h"
#include "render/view_ids.h"

namespace avcore {

// The two pictures that can be pushed in place of the camera's: one for a pause and one for a poor
// network. Render thread only, but for is_shown.
class PushedImages {
 public:
  static constexpr int kLayer = Canvas::kFirstHiddenLayer;

  explicit PushedImages(ViewIds& view_ids) : view_ids_(view_ids) {}

  // Replaces both.
  void Set(Canvas& canvas, const std::shared_ptr<const RenderSetImageReq>& request);
  // The pause image wins. With neither, or without the wanted one, the camera is shown. Overlays
  // are hidden behind an image, and all come back afterwards.
  void Display(Canvas& canvas, bool pause, bool network_poor);
  // For when the canvas has gone.
  void ForgetDisplay() { shown_ = false; }
  bool is_shown() const { return shown_; }

  // A pause image that was given as pixels can be pushed without GL, which an application in the
  // background may not be allowed to use.
  bool has_pause_bitmap() const { return pause_bitmap_ != nullptr; }
  // That image stretched to `size`, as a new I420 frame. Null if it cannot be converted.
  std::shared_ptr<wend::VideoFrame> MakePauseFrame(PixelSize size, int64_t pts);

 private:
  static constexpr int kNoView = -1;

  int CreateView(Canvas& canvas, ImageContent content);

  ViewIds& view_ids_;
  int pause_view_id_ = kNoView;
  int network_poor_view_id_ = kNoView;
  std::shared_ptr<const DrawBitmap> pause_bitmap_;
  std::shared_ptr<const wend::VideoFrame> converted_pause_bitmap_;
  std::atomic<bool> shown_ = false;
};

}  // namespace avcore
