#include "render/views/filtered_views.h"

#include <utility>

namespace avcore {

RenderResult FilteredView::renderFrom(BaseFilter& source, void* extra, int64_t pts) {
  GLuint texture = source.drawToTexture(0, pixel_width_, pixel_height_);
  if (frame_filter_) {
    // A filter draws into framebuffers of its own and need not tidy up after itself.
    const DrawDestination destination = DrawDestination::Current();
    texture = frame_filter_.apply(texture, pixel_width_, pixel_height_, extra);
    destination.Restore();
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  }
  // The copy would cover the viewport with the texture unmirrored but for its rows, texel for
  // texel, where the texture has the view's size.
  undrawn_ = {};
  if (spared_size_ == std::pair(pixel_width_, pixel_height_) && pixel_width_ > 0 &&
      pixel_height_ > 0 && drawsPlainCopy() && !needFlipX() && !needFlipXY() &&
      IsColourTextureOfSize(texture, pixel_width_, pixel_height_)) {
    // The default shaders turn a texture over when asked to, so that its first row is the top.
    undrawn_ = {texture, needFlipY()};
    return RenderResult::kDone;
  }
  setTexture(texture);
  return EffectView::render(pts);
}

void CameraView::setShaderTable(ShaderTable* table) {
  View::setShaderTable(table);
  source_.setShaderTable(table);
}

RenderResult CameraView::onOperation(RenderOperation& operation) {
  switch (operation.type_) {
    case OperationType::kViewMsgSetFrameFilter:
      frame_filter_ = std::move(operation.payload<FrameFilter>());
      return RenderResult::kDone;
    case OperationType::kViewMsgFlipX:
      toggleFlipX();
      return RenderResult::kDone;
    case OperationType::kViewMsgSetImageFile:
      source_.onOperation(operation);
      return RenderResult::kDone;
    default:
      return source_.onOperation(operation);
  }
}

void PlayerView2::setShaderTable(ShaderTable* table) {
  View::setShaderTable(table);
  source_.setShaderTable(table);
}

bool PlayerView2::filterPasses() const {
  return frame_filter_ && frame_filter_.passes_through && frame_filter_.passes_through();
}

// The filter is given the source's picture turned over, so that it sees the top row first, and
// this view turns it upright again; without a filter the picture comes out upside down. When the
// filter would return its texture undrawn and the copy is plain, the source is drawn straight into
// the viewport, turned upright: one pass over the picture in place of two.
RenderResult PlayerView2::render(int64_t pts) {
  if (!filterPasses() || !drawsPlainCopy()) return renderFrom(source_, &side_data_, pts);
  forgetUndrawn();
  VideoView& source = source_.view();
  source.toggleFlipY();
  const RenderResult result = source.draw(pixel_width_, pixel_height_, pts);
  source.toggleFlipY();
  return result;
}

// Its position, size and rotation have no effect on the picture: it covers the viewport.
bool PlayerView2::showsFrameAsIs() const {
  return filterPasses() && isDrawn() && drawsPlainCopy() &&
         source_.view().drawsPlanarFrameUnmoved(/*turned_over=*/true);
}

RenderResult PlayerView2::onOperation(RenderOperation& operation) {
  if (operation.type_ == OperationType::kViewMsgSetFrameFilter) {
    frame_filter_ = std::move(operation.payload<FrameFilter>());
    return RenderResult::kDone;
  }
  if (operation.type_ == OperationType::kViewMsgVideoFrame) {
    const wend::VideoFrame& frame = *operation.payload<SharedFrame>();
    side_data_.valid = frame.side_data() != nullptr;
    if (side_data_.valid) side_data_.bytes = *frame.side_data();
  }
  return source_.onOperation(operation);
}

}  // namespace avcore
