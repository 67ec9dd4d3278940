/*
 * Draws the layers into a shared frame buffer and gets pictures out of it with as few passes as
 * the content allows. The setters recompute the layout at once, while the targets wait for the
 * frame that needs them. For the output, a caller may ask outputIsFrame and convert the camera's
 * frame in memory, or have renderOutput read the camera view's undrawn picture, the frame buffer
 * itself or a fresh copy. prepareRender comes first, as it makes the frame buffer that the drawing
 * calls use.
 */
#include "render/canvas/canvas.h"

#include <cmath>
#include <utility>

#include "base/logging.h"
#include "core/time_helpers.h"
#include "platform/yuv_range.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr float kLayerAspectTolerance = 0.1f;

// Drops the fraction: 1080 * 0.333 gives 359.
int Scaled(int pixels, float fraction) {
  return static_cast<int>(static_cast<float>(pixels) * fraction);
}

// The mode is set before each draw because the camera layer can be drawn in either mode, through
// drawCameraLayer or as a plain layer.
void DrawGroup(ViewGroup& group, ViewGroup::DrawMode mode, PixelSize size, int64_t pts) {
  group.setDrawMode(mode);
  group.draw(size.width, size.height, pts);
}

// A frame in memory that views draw as full-range 4:2:0, with every plane there.
bool IsFullRange420(const wend::VideoFrame& frame) {
  switch (frame.format()) {
    case ImageFormat::kI420:
      return frame.plane(1) != nullptr && frame.plane(2) != nullptr;
    case ImageFormat::kNv12:
      return frame.plane(1) != nullptr;
    default:
      return false;
  }
}

}  // namespace

// Calls makeRootView while members are still being initialized, so shader_table_ and objects_ must
// stay declared before the root views.
Canvas::Canvas(bool has_preview)
    : preview_view_(has_preview ? makeRootView(kPreviewViewId) : nullptr),
      input_view_(makeRootView(kInputViewId)),
      snapshot_view_(makeRootView(kSnapshotViewId)) {}

// The object map holds the view weakly: the returned pointer is what keeps it alive.
std::shared_ptr<BasicView> Canvas::makeRootView(int id) {
  auto view = std::make_shared<BasicView>(id, 0);
  view->setShaderTable(&shader_table_);
  objects_.AddView(id, view);
  return view;
}

void Canvas::initGLState() {
  anim_engine_.Start();
  // Drawing order alone decides what lies on top. Culling would drop mirrored views, whose
  // triangles wind the other way.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
}

void Canvas::onChange(PixelSize display) {
  NEXO_LOGF(LS_DEBUG, kTag, "onChange %d X %d", display.width, display.height);
  display_ = display;
  updateLayout();
}

void Canvas::setDisplayMode(CanvasDisplayMode mode) {
  display_mode_ = mode;
  updateLayout();
}

// The frame buffer keeps its old size until the next prepareRender, which is why the shortcuts
// around it check HasSize.
void Canvas::setOutputSize(PixelSize output) {
  output_ = output;
  updateLayout();
}

void Canvas::setBareProjection(bool bare) {
  if (preview_view_) preview_view_->setBareProjection(bare);
  input_view_->setBareProjection(bare);
}

void Canvas::setLayerVisible(int layer, bool visible) {
  if (ViewGroup* group = findLayer(layer)) group->setVisible(visible);
}

ViewGroup* Canvas::findLayer(int layer) const {
  const auto entry = layers_.find(layer);
  return entry == layers_.end() ? nullptr : entry->second.get();
}

ViewGroup* Canvas::findVisibleLayer(int layer) const {
  ViewGroup* group = findLayer(layer);
  return group != nullptr && group->isVisible() ? group : nullptr;
}

void Canvas::prepareRender() {
  EnsureTarget(frame_buffer_, output_.width, output_.height);
  // Operations go in before the animations advance, so that the animations work on what the
  // operations have changed.
  applyPendingOperations();
  anim_engine_.Request(GetNowUs());
  CheckGlError("before draw call");
}

GLuint Canvas::bindFrameBuffer(bool clear) {
  // On 0 nothing has been bound, and a layer drawn next would land in the framebuffer that was
  // current before.
  if (!frame_buffer_->is_complete()) return 0;
  frame_buffer_->BindSelf(clear);
  return frame_buffer_->texture();
}

// Unlike drawLayer, this does not ask whether the layer is visible. The viewport covers `rect`,
// but the group is still given the whole output size.
RenderResult Canvas::drawCameraLayer(int64_t pts, const NormalizedRect& rect) {
  ViewGroup* group = findLayer(kCameraLayer);
  if (group == nullptr) return RenderResult::kNoLayer;
  glViewport(Scaled(output_.width, rect.x), Scaled(output_.height, rect.y),
             Scaled(output_.width, rect.width), Scaled(output_.height, rect.height));
  DrawGroup(*group, ViewGroup::DrawMode::kTextureToEach, output_, pts);
  CheckGlError("glFinish");
  return RenderResult::kDone;
}

PixelSize Canvas::layerDrawSize(const NormalizedRect& rect, float aspect) const {
  float width = static_cast<float>(output_.width) * rect.width;
  float height = static_cast<float>(output_.height) * rect.height;
  // The tolerance is on the difference of the two ratios. For a full rectangle of 1920 by 1080,
  // about 1.78, an aspect of 1.7 changes nothing, 2 gives 1920 by 960 and 1 gives 1080 by 1080. A
  // rectangle without height ends up with a size of zero, which drawLayer skips.
  if (aspect > 0 && std::abs(aspect - width / height) > kLayerAspectTolerance) {
    if (aspect > width / height) {
      height = width / aspect;
    } else {
      width = height * aspect;
    }
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

bool Canvas::drawLayer(int layer, int64_t pts, const NormalizedRect& rect, float aspect) {
  ViewGroup* group = findVisibleLayer(layer);
  if (group == nullptr) return false;
  const PixelSize size = layerDrawSize(rect, aspect);
  if (size.empty()) return true;  // GL would refuse the viewport and keep the last one.
  glViewport(Scaled(output_.width, rect.x), Scaled(output_.height, rect.y), size.width,
             size.height);
  DrawGroup(*group, ViewGroup::DrawMode::kChildren, size, pts);
  return true;
}

// The viewport holds the whole picture, whatever the shape of the target around it; so overlays are
// laid out for the output's size everywhere.
void Canvas::drawOverlays(OverlayLayers layers, int64_t pts) {
  for (int layer : {layers.watermarks, layers.addons}) {
    if (ViewGroup* group = findVisibleLayer(layer)) {
      DrawGroup(*group, ViewGroup::DrawMode::kChildren, output_, pts);
    }
  }
}

void Canvas::drawDisplay() {
  // Must come before the clear, which would otherwise wipe the composed picture, and before
  // sampling the frame buffer's texture, as GL leaves reading a texture that is being drawn into
  // undefined.
  restoreFrameBuffer();
  if (display_mode_ == CanvasDisplayMode::kFit) ClearColourAndDepth(0, 0, 0);
  if (!preview_view_) return;
  layout_.preview_rect.Apply();
  preview_view_->setTexture(frame_buffer_->texture());
  preview_view_->draw(output_.width, output_.height, 0);
  drawOverlays(kScreenLayers, 0);
}

void Canvas::drawLayerToDisplay(int layer, int64_t pts, float aspect) {
  restoreFrameBuffer();
  glViewport(0, 0, display_.width, display_.height);
  if (ViewGroup* group = findLayer(layer)) {
    DrawGroup(*group, ViewGroup::DrawMode::kChildren, layerDrawSize({0, 0, 1, 1}, aspect), pts);
  }
}

// On a software renderer every pass over the picture costs milliseconds: the output is drawn in one
// target, and not at all when it would be the frame buffer unchanged.
bool Canvas::renderOutput(GLuint texture, int64_t pts, int64_t capture_time_ms,
                          bool frame_buffer_spent) {
  const int64_t begin_ms = GetNowMs();
  RenderTargetiOS& target = EnsureTarget(output_target_, output_.width, output_.height);
  input_view_->setTexture(texture);
  bool undrawn = false;
  // Comes before the other routes, since it ends a request made by spareCameraCopy whichever way
  // the output is then made.
  std::shared_ptr<wend::VideoFrame> frame = readSparedPicture(target, pts, &undrawn);
  if (undrawn) {
    // What the frame buffer holds is not the picture: there is nothing else to read.
  } else if (outputIsFrameBuffer(texture)) {
    // The named object lasts to the end of the block, so the frame buffer stays the source
    // throughout ReadFrame.
    const RenderTarget::ReadSource source(*frame_buffer_);
    frame = target.ReadFrame(output_format_, pts);
  } else if (frame_buffer_spent && outputIsFrameBuffer(texture, /*without_overlays=*/false)) {
    // The last layer drawn may have left the viewport on its own rectangle, and overlays need the
    // whole picture. No binding is needed, as the caller has left the frame buffer bound.
    glViewport(0, 0, output_.width, output_.height);
    drawOverlays(kOutputLayers, pts);
    const RenderTarget::ReadSource source(*frame_buffer_);
    frame = target.ReadFrame(output_format_, pts);
  } else {
    target.BindSelf(false);
    input_view_->draw(output_.width, output_.height, pts);
    drawOverlays(kOutputLayers, pts);
    frame = target.ReadFrame(output_format_, pts);
    target.Restore();
  }
  if (!frame) return false;

  frame->set_capture_time_ms(capture_time_ms);
  frame->set_render_begin_ms(begin_ms);
  frame->set_render_end_ms(GetNowMs());
  // The callback must have been set: calling an empty std::function throws. The times go in first,
  // because the frame is given away here.
  output_callback_(std::move(frame));
  return true;
}

// Passing the frame buffer's own texture asks in advance what renderOutput will ask later: whether
// the output could be read from it as it stands.
bool Canvas::spareCameraCopy(int camera_view_id) {
  ViewGroup* camera = findLayer(kCameraLayer);
  View* view = camera != nullptr ? camera->soleChild() : nullptr;
  if (view == nullptr || view->id() != camera_view_id || !frame_buffer_ ||
      !frame_buffer_->is_complete() || !frame_buffer_->HasSize(output_.width, output_.height) ||
      !outputIsFrameBuffer(frame_buffer_->texture())) {
    return false;
  }
  // A plain pointer that does not keep the view alive, so renderOutput must take it back before
  // the layer's views change, as they may in the next prepareRender.
  spared_view_ = view;
  view->spareCopies(output_.width, output_.height);
  return true;
}

std::shared_ptr<wend::VideoFrame> Canvas::readSparedPicture(RenderTargetiOS& target, int64_t pts,
                                                            bool* undrawn) {
  // Clearing the member as it is read makes a request last for one picture.
  View* const view = std::exchange(spared_view_, nullptr);
  *undrawn = false;
  if (view == nullptr) return nullptr;
  const View::UndrawnPicture picture = view->undrawnPicture();
  view->spareCopies(0, 0);
  // No texture means that the view drew its picture as usual, and renderOutput goes on to its
  // other routes. Past this point, null means a failed read, and `undrawn` stops renderOutput from
  // reading a frame buffer that lacks the picture.
  if (picture.texture == 0) return nullptr;
  *undrawn = true;
  const RenderTarget::TextureReadSource source(spared_reader_, picture.texture);
  return source.is_complete() ? target.ReadFrame(output_format_, pts, picture.top_row_first)
                              : nullptr;
}

bool Canvas::outputIsFrame(int camera_view_id, const wend::VideoFrame& frame) const {
  const ViewGroup* camera = findLayer(kCameraLayer);
  const View* view = camera != nullptr ? camera->soleChild() : nullptr;
  // Even sides make the chroma planes exactly half as wide and high, as outputFrame assumes: 1280
  // by 720 has 640 by 360 samples in each.
  return view != nullptr && view->id() == camera_view_id && view->showsFrameAsIs() &&
         output_format_ != ImageFormat::kBgra && IsFullRange420(frame) && !frame.pixel_buffer() &&
         frame.rotation() == 0 && PixelSize{frame.width(), frame.height()} == output_ &&
         output_.width % 2 == 0 && output_.height % 2 == 0 && input_view_->placedUnchanged() &&
         !findVisibleLayer(kOutputLayers.watermarks) && !findVisibleLayer(kOutputLayers.addons);
}

void Canvas::outputFrame(const wend::VideoFrame& frame) {
  const int64_t begin_ms = GetNowMs();
  const auto [width, height] = output_;
  auto output = std::make_shared<wend::VideoFrame>(
      width, height, PlaneStrides{width, width / 2, width / 2}, ImageFormat::kI420, frame.pts());
  // Row by row, as the frame's rows may be padded: a call a row costs nothing beside the row.
  // NV12's pairs of chroma samples part into the two planes on the way.
  const bool paired = frame.format() == ImageFormat::kNv12;
  // The span ends at the last picture column, so padding counted in the stride is stepped over but
  // not converted.
  const auto row_of = [](const wend::VideoFrame& picture, int plane, int row, int columns) {
    return std::span(picture.plane(plane) + picture.strides()[plane] * row,
                     static_cast<size_t>(columns));
  };
  for (int row = 0; row < height; ++row) {
    // Limited range squeezes luma into 16-235 and chroma into 16-240, so the two go in as separate
    // arguments, and an empty span leaves one out.
    platform::CompressToVideoRange(row_of(frame, 0, row, width), {}, row_of(*output, 0, row, width),
                                   {});
  }
  for (int row = 0; row < height / 2; ++row) {
    const auto to_u = row_of(*output, 1, row, width / 2);
    const auto to_v = row_of(*output, 2, row, width / 2);
    if (paired) {
      // A row of NV12 chroma is `width` bytes long, one U and one V for each two columns: 1280
      // bytes fill 640 in either plane.
      platform::SplitToVideoRange(row_of(frame, 1, row, width), to_u, to_v);
    } else {
      platform::CompressToVideoRange({}, row_of(frame, 1, row, width / 2), {}, to_u);
      platform::CompressToVideoRange({}, row_of(frame, 2, row, width / 2), {}, to_v);
    }
  }
  output->set_capture_time_ms(frame.capture_time_ms());
  output->set_render_begin_ms(begin_ms);
  output->set_render_end_ms(GetNowMs());
  output_callback_(std::move(output));
}

// False when another texture is passed, and also while the frame buffer still has the size from
// before setOutputSize.
bool Canvas::outputIsFrameBuffer(GLuint texture, bool without_overlays) const {
  return frame_buffer_ && frame_buffer_->is_complete() && texture == frame_buffer_->texture() &&
         frame_buffer_->HasSize(output_.width, output_.height) && input_view_->copiesUnchanged() &&
         (!without_overlays ||
          (!findVisibleLayer(kOutputLayers.watermarks) && !findVisibleLayer(kOutputLayers.addons)));
}

// Call it before a renderOutput with `frame_buffer_spent`, which may leave the output's overlays
// in the frame buffer that is copied here.
std::shared_ptr<wend::VideoFrame> Canvas::snapshot(int64_t pts) {
  const auto [width, height] = layout_.snapshot_size;
  RenderTarget& target = EnsureTarget(snapshot_target_, width, height);
  if (!target.is_complete()) return nullptr;

  target.BindSelf(display_mode_ == CanvasDisplayMode::kFit);
  layout_.snapshot_rect.Apply();
  snapshot_view_->setTexture(frame_buffer_->texture());
  // The mirror is drawn at the rectangle's size, while the overlays after it are laid out for the
  // output's size and scaled by the viewport.
  snapshot_view_->draw(layout_.snapshot_rect.width, layout_.snapshot_rect.height, pts);
  drawOverlays(kSnapshotLayers, pts);
  NEXO_LOGF(LS_DEBUG, kTag, "watermark for screen snapshot width %d height %d", width, height);

  auto frame = std::make_shared<wend::VideoFrame>(width, height, PlaneStrides{target.GetStride()},
                                                  ImageFormat::kRgba, pts);
  // Reads while the target is still bound, so Restore has to wait until after it.
  target.ReadPixels(frame->data());
  target.Restore();
  return frame;
}

}  // namespace avcore
