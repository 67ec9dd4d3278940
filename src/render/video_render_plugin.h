#pragma once

#include <cstdint>
#include <memory>

#include "core/app_hooks.h"
#include "core/plugin_interface.h"
#include "core/render_requests.h"
#include "media/pipeline_video_frame.h"
#include "platform/gl/preview_surface.h"

namespace avcore {

class Canvas;
class GLContext;
class VideoRenderContext;

// The render stage. It draws each camera frame, through the application's filter, with the mixed
// streams, watermarks and add-ons on top; shows the picture in the preview; and sends it on as I420
// or as a BGRA pixel buffer. Its queue's thread is the GL thread. The engine starts it with
//
//   CreateGLContext, AttachGLContext, SetCustomBeauty, SetSnapshotCallback, Initial, SetFrameRate,
//   ScreenSizeDoChange, AddFrameView, SetDisplayWindow
//
// and stops it with Destroy, DestroyDisplayWindow and DetachGLContext.
//
// Any thread may call. An operation waits for its work on the queue and returns kOk, unless it says
// otherwise; one that is "posted" returns the result of posting. Between Destroy and Initial,
// requests that change the picture are ignored.
class VideoRenderPlugin : public PluginInterface {
 public:
  VideoRenderPlugin(MicroCoreHandler* handler, int id);
  ~VideoRenderPlugin() override;

  // Takes `wend::VideoFrame`s; kErrNullMessage for anything else.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  // Follows the video encoder's choice of input format.
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int CommonUninit() override;

  // ---- Life cycle ----
  GLContext* CreateGLContext();
  // Returns the EGLContext, or null on a machine without OpenGL ES 3.
  void* AttachGLContext(void* share_context);
  int DetachGLContext();
  // kErrFailed without a GL context.
  int Initial(std::shared_ptr<RenderInitReq> request);
  int Destroy();

  // ---- The camera's picture ----
  // Must precede Initial, even if it filters nothing: without one the picture is upside down.
  int SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter);
  // Only a player view applies the filter. kErrNullMessage unless initialised.
  int AddFrameView(bool unused, bool use_player_view, int* view_id);
  // Does not wait. Frames are thinned to this rate; 0 draws all.
  int SetFrameRate(int fps);
  // Does not wait. While paused, frames are dropped and the preview stands still.
  int SetPaused(bool paused);

  // ---- Preview ----
  // A `preview_view_id` above 0 shows that mixed stream alone. kErrNullMessage for a null view,
  // kErrFailed for one that cannot be drawn to; the stream goes on without it.
  int SetDisplayWindow(std::shared_ptr<platform::PreviewSurface> view, int preview_view_id);
  int DestroyDisplayWindow();
  // Until this is called, the size is the window's own.
  int ScreenSizeDoChange(int width, int height);
  // 1 fits the picture into the preview, 2 fills the preview, anything else stretches.
  int SetDisplayMode(int mode);
  // Snapshots are mirrored with the preview.
  int SwitchPreviewMirror();

  // ---- Output ----
  int SetOutputResolution(int width, int height);
  // kBgra gives pixel buffers, any other format I420 in memory.
  int SetImageFormat(ImageFormat format);
  // kErrNullMessage unless initialised.
  int SwitchOutputMirror();
  // Does nothing: no encoder takes its pictures from a window.
  int SetOutputWindow(int64_t window);
  // The looper's body: sends the pushed image when one is shown and due, else returns at once.
  void OutputFrame();

  // ---- Overlays. The x and y of a rectangle are its centre; pixels are premultiplied. ----
  // Posted.
  int AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request);
  int AddWatermarkByBuffer(std::shared_ptr<RenderAddWatermarkByBufferReq> request);
  int SetWaterMarkVisible(bool visible);
  // The id is -1 when refused. kErrFailed if the folder's configuration cannot be read.
  int AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request, int* addon_id);
  // Posted.
  int RemoveDynamicAdons(int addon_id);
  int SetImage(std::shared_ptr<RenderSetImageReq> request);
  // Posted. Pushes one of the images of SetImage in place of the camera's picture, or neither.
  int DisplayPushImage(bool pause, bool network_poor);

  // ---- Mixed streams. Their frames carry the view's id as their stream id. ----
  // The id is -1 when refused. The view is hidden until MixFlowVisible.
  int CreateRenderMixFlowView(const MixViewReq& request, int* view_id);
  int DestroyRenderMixFlowView(int view_id);
  int MixFlowVisible(const MixViewVisibleReq& request);
  // Id 0 names the camera's picture in these two. kErrFailed for moving an unknown view.
  int MixFlowPosChange(int view_id, float x, float y, float width, float height);
  int MixFlowMirror(int view_id);
  // A texture without storage, for the application to fill through a shared context.
  int CreateTexture(ImageFormat format, uint32_t* texture);
  int DestroyTexture(uint32_t texture);
  // Posted. Points the frame's view at its texture without drawing.
  int UpdateTextureFrame(std::shared_ptr<wend::VideoFrame> frame);

  // ---- Snapshots ----
  int SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback);
  // Posted. Each is taken from the first frame whose time stamp has reached its wall-clock time.
  int Snapshot(int count, int interval_ms);

  // ---- Statistics; these do not wait. ----
  // Frames drawn in the last full second.
  int GetRenderStat() const;
  // Milliseconds; 0 until measured.
  int64_t GetRenderCostPerFrame() const;

 private:
  void AddVideoFrame(std::shared_ptr<wend::VideoFrame> frame);
  // The canvas; or null, after logging that `request_name` is ignored.
  Canvas* CanvasFor(const char* request_name, int severity) const;

  const std::unique_ptr<VideoRenderContext> context_;
  LooperHandle looper_;
};

}  // namespace avcore
