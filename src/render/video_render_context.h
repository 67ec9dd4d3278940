#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "core/app_hooks.h"
#include "core/render_requests.h"
#include "media/frame_pacer.h"
#include "render/canvas/canvas.h"
#include "render/drawing_budget.h"
#include "render/gl/gl_context.h"
#include "render/mix_views.h"
#include "render/overlays.h"
#include "render/pushed_images.h"
#include "render/render_statistics.h"
#include "render/view_ids.h"

namespace avcore {

// All that the render plugin knows, and the work it does for each frame. Render thread only, but
// for the parts that say otherwise. Whatever draws needs a canvas.
class VideoRenderContext {
 public:
  // Where the composed pictures go. Without a taker none is made; with one, `lose` hears of each
  // camera picture that sets the pace and gives none.
  struct Output {
    std::function<bool()> has_taker;
    Canvas::OutputCallback send;
    std::function<void()> lose;
  };

  explicit VideoRenderContext(Output output) : output_(std::move(output)) {}

  GLContext* CreateGLContext();
  // Returns the native context; null if there is no GL.
  void* AttachGLContext(void* share_context);
  // Takes the canvas and the display window with it.
  void DetachGLContext();

  // False without a GL context.
  bool CreateCanvas(const RenderInitReq& request);
  void DestroyCanvas();
  // Null unless the plugin is initialised.
  Canvas* canvas() const { return canvas_.get(); }

  // With a `preview_view_id` above 0 the window shows that mixed stream alone.
  bool SetDisplayWindow(std::shared_ptr<platform::PreviewSurface> view, int preview_view_id);
  void DestroyDisplayWindow();
  void SetScreenSize(PixelSize size);

  void SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) { filter_ = std::move(filter); }
  void SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback);
  void ScheduleSnapshots(int count, int interval_ms);

  // Makes the view that the camera's frames go to and returns its id.
  int AddFrameView(bool use_player_view);
  int camera_view_id() const { return camera_view_id_; }

  // Gives the frame to its view and, if it sets the pace, composes a picture. Returns whether it
  // got that far. `waiting` is the frames queued behind it, which tell whether the filter should
  // give up work (DrawingBudget). Its view may keep the frame until the view's next frame.
  bool AddVideoFrame(const SharedFrame& frame, int64_t waiting = 0);
  void UpdateTextureFrame(const wend::VideoFrame& frame);
  // Keeps pictures flowing while a pushed image replaces the camera. To be called often.
  void OutputPushedImage();
  // True once for each display window.
  bool TakeFirstFrameMark() { return !std::exchange(first_frame_sent_, true); }

  Overlays& overlays() { return overlays_; }
  PushedImages& pushed_images() { return pushed_images_; }
  MixViews& mix_views() { return mix_views_; }

  // Any thread.
  void SetPaused(bool paused) { paused_ = paused; }
  FramePacer& frame_pacer() { return frame_pacer_; }
  const RenderStatistics& statistics() const { return statistics_; }
  // How much of its work the filter gives up now (DrawingBudget). Any thread.
  int shedding() const { return shedding_; }

 private:
  int TargetViewId(const wend::VideoFrame& frame) const;
  bool HandToView(const SharedFrame& frame, bool drives_render);
  void DrawCameraPicture(const wend::VideoFrame& frame);
  void FollowBudget(int64_t waiting);
  // Whether the output would be the camera's frame as it stands, with nothing drawn to be seen.
  bool OutputIsCameraFrame(const wend::VideoFrame& frame) const;
  void DrawPushedImage(int64_t now_us);
  void PreparePicture();
  GLuint BeginPicture(bool clear);
  void PresentToScreen(int only_view_id, int64_t pts);
  bool SnapshotDue(int64_t pts) const;
  void TakeSnapshotIfDue(int64_t pts);

  const Output output_;
  std::unique_ptr<GLContext> gl_context_;
  std::unique_ptr<GLSurface> display_window_;
  std::unique_ptr<Canvas> canvas_;
  int preview_view_id_ = 0;
  bool screen_size_given_ = false;  // Otherwise the canvas follows the window's.
  bool first_frame_sent_ = false;

  ViewIds view_ids_;
  int camera_view_id_ = 0;
  Overlays overlays_{view_ids_};
  PushedImages pushed_images_{view_ids_};
  MixViews mix_views_{view_ids_};

  std::atomic<bool> paused_ = false;
  FramePacer frame_pacer_;
  FramePacer pushed_image_pacer_;
  RenderStatistics statistics_;
  DrawingBudget budget_;
  std::atomic<int> shedding_ = 0;

  std::shared_ptr<CustomBeautyFilter> filter_;
  std::shared_ptr<ISnapshotCallback> snapshot_callback_;
  std::set<int64_t> snapshot_times_us_;
};

}  // namespace avcore
