#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/render_requests.h"
#include "media/pipeline_video_frame.h"
#include "render/animation/anim_engine.h"
#include "render/animation/atomic_stack.h"
#include "render/animation/object_map.h"
#include "render/canvas/canvas_layout.h"
#include "render/gl/glxx_target_ios.h"
#include "render/views/basic_view.h"
#include "render/views/view_group.h"

namespace avcore {

// The compositor. Views in numbered layers are drawn into an off-screen frame buffer, which then
// goes three ways, each with a root view to mirror it and two layers of overlays of its own:
//
//                               ┌─▶ input view    + layers 2, 1 ─▶ encoder
//   layers 0, 10, 11… ─▶ frame ─┼─▶ preview view  + layers 4, 3 ─▶ screen
//                       buffer  └─▶ snapshot view + layers 6, 5 ─▶ snapshot
//
// Only postOperation may be called from another thread than the one whose GL context is current.
class Canvas {
 public:
  static constexpr int kPreviewViewId = 1;
  static constexpr int kInputViewId = 2;
  static constexpr int kSnapshotViewId = 3;
  static constexpr int kReservedViewId = 99;

  // Add-ons are drawn over watermarks.
  struct OverlayLayers {
    int watermarks;
    int addons;
  };
  static constexpr OverlayLayers kOutputLayers = {2, 1};
  static constexpr OverlayLayers kScreenLayers = {4, 3};
  static constexpr OverlayLayers kSnapshotLayers = {6, 5};
  static constexpr int kCameraLayer = 0;
  // This layer and those above it are hidden when they get their first view.
  static constexpr int kFirstHiddenLayer = 10;

  using OutputCallback = std::function<void(std::shared_ptr<wend::VideoFrame>)>;

  explicit Canvas(bool has_preview);

  void initGLState();
  // The size of the preview surface.
  void onChange(PixelSize display);
  void setDisplayMode(CanvasDisplayMode mode);
  void setOutputSize(PixelSize output);
  // kBgra gives pixel buffers, any other format I420 in memory.
  void setOutputFormat(ImageFormat format) { output_format_ = format; }
  void setOutputCallback(OutputCallback callback) { output_callback_ = std::move(callback); }
  // Leaves the preview's and the output's mirrors out of the next pictures.
  void setBareProjection(bool bare);
  // Does nothing for a layer without views.
  void setLayerVisible(int layer, bool visible);
  // False for a layer without views.
  bool isLayerVisible(int layer) const { return findVisibleLayer(layer) != nullptr; }

  // Queues the operation, without blocking, until applyPendingOperations.
  void postOperation(RenderOperation operation) { pending_.Push(std::move(operation)); }
  // Applies it at once. A view message gives the view's answer, a command kNotHandled.
  RenderResult sendOperation(RenderOperation operation);
  void applyPendingOperations();

  // A frame: prepareRender, bindFrameBuffer, the layers, the three ways out, restoreFrameBuffer.
  // prepareRender applies the pending operations and advances the animations.
  void prepareRender();
  // Returns the frame buffer's texture; 0 if GL could not make one of the output size.
  GLuint bindFrameBuffer(bool clear);
  void restoreFrameBuffer() const { frame_buffer_->Restore(); }

  // `rect` is in fractions of the output, from the bottom left. With an `aspect`, a layer whose
  // rectangle is far from it shrinks to it. drawLayer returns false for a missing or hidden layer.
  RenderResult drawCameraLayer(int64_t pts, const NormalizedRect& rect);
  bool drawLayer(int layer, int64_t pts, const NormalizedRect& rect, float aspect);

  // These two draw into the framebuffer that was bound before bindFrameBuffer: the composed
  // picture, or a single layer.
  void drawDisplay();
  void drawLayerToDisplay(int layer, int64_t pts, float aspect);
  // Hands a frame of `texture` and the output's overlays to the callback, unless it cannot be
  // read back; returns whether it did. After spareCameraCopy it ends the request, and reads the
  // picture that the view left undrawn, if it did, in place of `texture`. With
  // `frame_buffer_spent`, nothing reads the frame buffer after this, and it is still bound from
  // bindFrameBuffer: the output's overlays may then be drawn onto it rather than onto a copy.
  bool renderOutput(GLuint texture, int64_t pts, int64_t capture_time_ms,
                    bool frame_buffer_spent = false);

  // Asks the camera layer's sole view, `camera_view_id`, to leave out a copy of its picture into
  // the frame buffer that would only move its texels there (View::spareCopies), for the next
  // picture: renderOutput then reads the picture where the view keeps it. Only where the frame
  // buffer would go to the output as it stands, for a picture that nobody else sees; after
  // prepareRender and setBareProjection, before the layers are drawn. Returns whether it asked.
  bool spareCameraCopy(int camera_view_id);

  // Whether the output of a picture of the camera layer alone, over the whole frame buffer, would
  // be `frame` as it stands: the layer holds nothing but the view `camera_view_id`, which shows
  // its frame as it is (View::showsFrameAsIs); the frame is that view's last, I420 or NV12 in
  // memory, of the output's size; the output view copies unchanged, no output overlay is shown,
  // and the output is I420. After prepareRender and setBareProjection.
  bool outputIsFrame(int camera_view_id, const wend::VideoFrame& frame) const;
  // Hands `frame`, for which outputIsFrame holds, to the callback as the output, converted from
  // the full range that views draw I420 and NV12 in to the limited-range I420 of the output: what
  // renderOutput would give, for the cost of one pass over the memory and nothing drawn.
  void outputFrame(const wend::VideoFrame& frame);
  // RGBA with a stride in bytes, bottom row first unless the snapshot view has been flipped. Null
  // if GL could not make a target of the snapshot's size.
  std::shared_ptr<wend::VideoFrame> snapshot(int64_t pts);

  PixelSize display_size() const { return display_; }
  PixelSize output_size() const { return output_; }

 private:
  std::shared_ptr<BasicView> makeRootView(int id);
  void updateLayout() { layout_ = CanvasLayout::Compute(display_, output_, display_mode_); }
  ViewGroup* findLayer(int layer) const;
  ViewGroup* findVisibleLayer(int layer) const;
  PixelSize layerDrawSize(const NormalizedRect& rect, float aspect) const;
  void drawOverlays(OverlayLayers layers, int64_t pts);
  // Whether drawing `texture` through the input view would give the frame buffer as it stands,
  // with the output's overlays on top unless `without_overlays`.
  bool outputIsFrameBuffer(GLuint texture, bool without_overlays = true) const;
  // The picture that the view asked by spareCameraCopy left undrawn, read into `target`; null if it
  // drew it. Ends the request.
  std::shared_ptr<wend::VideoFrame> readSparedPicture(RenderTargetiOS& target, int64_t pts,
                                                      bool* undrawn);

  // canvas_commands.cc
  RenderResult runCommand(RenderOperation& command);
  void placeView(std::shared_ptr<View> view);
  void destroyView(int id, int layer);
  void addAnimation(std::shared_ptr<Animation> animation, const std::shared_ptr<View>& target);
  void removeAnimation(int id, int view_id);

  PixelSize display_;
  PixelSize output_;
  CanvasDisplayMode display_mode_ = CanvasDisplayMode::kFill;
  CanvasLayout layout_;
  ImageFormat output_format_ = ImageFormat::kI420;
  OutputCallback output_callback_;

  // Views and animations point to these two.
  ShaderTable shader_table_;
  ObjectMap objects_;

  const std::shared_ptr<BasicView> preview_view_;  // Null without a preview.
  const std::shared_ptr<BasicView> input_view_;
  const std::shared_ptr<BasicView> snapshot_view_;
  std::map<int, std::unique_ptr<ViewGroup>> layers_;
  AnimEngineSync anim_engine_;
  AtomicStack<RenderOperation> pending_;

  // Each is made when it is first needed at its present size.
  std::unique_ptr<RenderTarget> frame_buffer_;
  std::unique_ptr<RenderTargetiOS> output_target_;
  std::unique_ptr<RenderTarget> snapshot_target_;
  // The view asked by spareCameraCopy for the picture being made, and the framebuffer that reads
  // what it left undrawn.
  View* spared_view_ = nullptr;
  GlFramebuffer spared_reader_;
};

}  // namespace avcore
