/*
 * Keeps a rectangle for the camera and one for each mixed-in stream, turned to a bottom-left
 * origin on the way in, and draws them through the Canvas. Create assigns an id and a layer, which
 * the later calls look up; an unknown id changes nothing. At most one view is the clock, whose
 * frames start new pictures; destroying or hiding it gives that role back to the camera.
 */
#include "render/mix_views.h"

#include <algorithm>

namespace avcore {
namespace {

using enum OperationType;

NormalizedRect FromBottomLeft(NormalizedRect rect) {
  // With y 0.1 and height 0.3 the result is 0.6. It depends on the height, so the height must be
  // final before this is called.
  rect.y = 1 - rect.y - rect.height;
  return rect;
}

NormalizedRect WithHeightFromWidth(NormalizedRect rect, PixelSize source, PixelSize output) {
  // Half the width of a 720x1280 output is 360 pixels; a 1280x720 source is then 202.5 high, or
  // 0.158 of the output. Without a source width or an output size the given height stays.
  if (source.width > 0 && !output.empty()) {
    rect.height = static_cast<float>(source.height) * static_cast<float>(output.width) *
                  rect.width /
                  (static_cast<float>(source.width) * static_cast<float>(output.height));
  }
  return rect;
}

NormalizedRect WithWidthFromHeight(NormalizedRect rect, PixelSize source, PixelSize output) {
  if (source.height > 0 && !output.empty()) {
    rect.width = static_cast<float>(source.width) * static_cast<float>(output.height) *
                 rect.height /
                 (static_cast<float>(source.height) * static_cast<float>(output.width));
  }
  return rect;
}

}  // namespace

int MixViews::Create(Canvas& canvas, const MixViewReq& request) {
  const int id = view_ids_.Next();
  const int layer = next_layer_++;
  const OperationType create =
      IsTextureFormat(request.format) ? kCanvasCmdCreateAdaptView : kCanvasCmdCreateVideoView;
  canvas.sendOperation(RenderOperation::Command(create, id, layer));
  if (request.format == ImageFormat::kTexture2d) {
    canvas.sendOperation(RenderOperation::ViewMessage(kViewMsgUseTexture2D, id, 1));
  }
  canvas.postOperation(RenderOperation::ViewMessage(kViewMsgFlipX, id));
  canvas.postOperation(RenderOperation::ViewMessage(kViewMsgFlipY, id));
  // The latest master takes over the clock.
  if (request.master) clock_view_id_ = id;

  const PixelSize source = {request.source_width, request.source_height};
  const auto fit = request.keep_width ? WithHeightFromWidth : WithWidthFromHeight;
  const NormalizedRect rect = FromBottomLeft(fit(request.rect, source, canvas.output_size()));
  views_[id] = {layer, source, rect, request.aspect};
  return id;
}

void MixViews::Destroy(Canvas& canvas, int view_id) {
  const auto view = views_.extract(view_id);
  if (view.empty()) return;
  canvas.postOperation(
      RenderOperation::Command(kCanvasCmdDestroyView, view_id, view.mapped().layer));
  if (clock_view_id_ == view_id) clock_view_id_.reset();
}

bool MixViews::Move(int view_id, const NormalizedRect& rect, PixelSize output) {
  if (view_id == kCamera) {
    // The camera is not fitted to an aspect: its height is taken as given.
    camera_rect_ = FromBottomLeft(rect);
    return true;
  }
  if (!Contains(view_id)) return false;
  MixView& view = views_.at(view_id);
  view.rect = FromBottomLeft(WithHeightFromWidth(rect, view.source, output));
  return true;
}

void MixViews::SetVisible(Canvas& canvas, const MixViewVisibleReq& request) {
  if (!Contains(request.view_id)) return;
  canvas.setLayerVisible(views_.at(request.view_id).layer, request.visible);
  Move(request.view_id, request.rect, canvas.output_size());
  // Showing the view again does not make it the clock; only Create does.
  if (!request.visible && clock_view_id_ == request.view_id) clock_view_id_.reset();
}

bool MixViews::ShouldDriveRender(int stream_id) const {
  // Without a clock, a stream that has a view only updates it, and any other id drives.
  return clock_view_id_ ? stream_id == *clock_view_id_ : !Contains(stream_id);
}

bool MixViews::CameraCoversOutput() const {
  const auto [x, y, width, height] = camera_rect_;
  // A larger rectangle covers too: x -0.1 with width 1.2 reaches 1.1.
  return x <= 0 && y <= 0 && x + width >= 1 && y + height >= 1;
}

bool MixViews::CameraAloneFillsOutput(const Canvas& canvas) const {
  const auto [x, y, width, height] = camera_rect_;
  // Here only the exact rectangle counts, and a clock view rules it out even while its layer is
  // still hidden.
  return x == 0 && y == 0 && width == 1 && height == 1 && !clock_view_id_ &&
         std::ranges::none_of(
             views_, [&](const auto& entry) { return canvas.isLayerVisible(entry.second.layer); });
}

void MixViews::Draw(Canvas& canvas, int64_t pts) const {
  canvas.drawCameraLayer(pts, camera_rect_);
  for (const auto& [id, view] : views_) canvas.drawLayer(view.layer, pts, view.rect, view.aspect);
}

bool MixViews::DrawToDisplay(Canvas& canvas, int view_id, int64_t pts) const {
  if (!Contains(view_id)) return false;
  const MixView& view = views_.at(view_id);
  canvas.drawLayerToDisplay(view.layer, pts, view.aspect);
  return true;
}

}  // namespace avcore
