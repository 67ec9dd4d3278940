/*
 * Brings requests from other threads onto one task queue, where the render context and its GL
 * objects are used. Requests whose result the caller needs go through Invoke and capture by
 * reference, while those sent with Post own what they capture and report later trouble only by log
 * or event. Frames enter through DataProcess, are composed by the context and leave through the
 * callbacks given to it in the constructor. A looper that runs from Initial to Destroy or
 * DetachGLContext keeps pushed images flowing when no camera frame drives the drawing. GL has to
 * be attached before Initial, and most requests on the picture have an effect only after Initial.
 */
#include "render/video_render_plugin.h"

// The extensions need the core header first.
// clang-format off
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
// clang-format on

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/logging.h"
#include "core/event_codes.h"
#include "platform/gl/exit_gate.h"
#include "render/video_render_context.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
// Sets how often a pushed image is considered, not how often one is sent: the context's pacer
// decides that. At an interval of 200 ms, about 20 ticks pass for each picture.
constexpr int kLooperIntervalMs = 10;
// Put into the caller's id before the work starts, so that a request that is ignored or fails
// leaves a value that cannot be taken for a view or an addon.
constexpr int kRefusedId = -1;

// The message carries no on or off value, so a caller can ask for a switch but not for a given
// state.
void PostMirror(Canvas& canvas, int view_id) {
  canvas.postOperation(RenderOperation::ViewMessage(OperationType::kViewMsgFlipX, view_id));
}

void LogIgnored(const char* request_name, int severity) {
  NEXO_LOGF_AT(severity, kTag, "%s ignore by state != RENDER_STATE_INITED", request_name);
}

}  // namespace

// The callbacks capture this plugin, which owns the context that holds them. Whether there is a
// taker is asked anew for each picture, so a downstream link may come or go while frames flow.
VideoRenderPlugin::VideoRenderPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "vr"),
      context_(std::make_unique<VideoRenderContext>(VideoRenderContext::Output{
          .has_taker = [this] { return HasDownstreamLink(); },
          .send = [this](std::shared_ptr<wend::VideoFrame> frame) { SendDownstream(frame); },
          .lose = [this] { monitor().CountDiscarded(TrafficClass::kVideo); }})) {
  // Draws nothing once the process has begun to exit.
  GetTaskQueue()->SetTaskGate({platform::BeginGlTurn, platform::EndGlTurn});
}

// GL objects can be deleted only on the queue's thread, so they go while there still is one.
VideoRenderPlugin::~VideoRenderPlugin() {
  if (GetTaskQueue()->is_valid()) DetachGLContext();
}

int VideoRenderPlugin::CommonUninit() {
  // Detaches before the base class does its part, while the queue can still run the task. The
  // destructor does the same for a plugin that was never uninitialised; after this call it finds
  // no canvas or window left.
  if (GetTaskQueue()->is_valid()) DetachGLContext();
  return PluginInterface::CommonUninit();
}

// For use inside a task on the queue, since the pointer lasts only as long as the canvas, which
// another task may replace. Null means that the request was logged and should be given up. Whether
// that is an error is up to the caller: AddFrameView reports one, SetImageFormat returns kOk.
Canvas* VideoRenderPlugin::CanvasFor(const char* request_name, int severity) const {
  if (context_->canvas() == nullptr) LogIgnored(request_name, severity);
  return context_->canvas();
}

// ---- Frames and messages ----

int VideoRenderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  // The cast gives null both for null data and for data of another type, so both are answered with
  // kErrNullMessage.
  auto frame = std::dynamic_pointer_cast<wend::VideoFrame>(std::move(data));
  if (!frame) return kErrNullMessage;
  AddVideoFrame(std::move(frame));
  return kOk;
}

void VideoRenderPlugin::AddVideoFrame(std::shared_ptr<wend::VideoFrame> frame) {
  ConsumeStateNotifier notifier = TrackConsumption(frame->type());
  if (context_->canvas() == nullptr) {
    NEXO_LOGF(LS_WARNING, kTag, "add video frame=%p failure, invalid render status=UNITED",
              static_cast<void*>(frame.get()));
    return;
  }
  // The posted task gets its own share of the frame, because this one is still needed below.
  if (frame->is_texture_frame()) UpdateTextureFrame(frame);
  // The frame itself is among those that its queue has not yet seen consumed, unless the counts
  // were zeroed (the queue cleared) while the frame before was drawn: then none waits.
  const int64_t waiting = std::max<int64_t>(monitor().PendingCount(TrafficClass::kVideo) - 1, 0);
  // Frames that were dropped, or whose stream does not set the pace, end here: they neither raise
  // the first-frame event nor reach MarkConsumed.
  if (!context_->AddVideoFrame(frame, waiting)) return;
  // Taking the mark also sets it, so the event is sent once and then not again until the display
  // window has been destroyed.
  if (context_->TakeFirstFrameMark()) SendEvent(kEventFirstFrameRendered);
  notifier.MarkConsumed();
}

int VideoRenderPlugin::UpdateTextureFrame(std::shared_ptr<wend::VideoFrame> frame) {
  return Post(NEXO_FROM_HERE, "UpdateTextureFrame", [this, frame = std::move(frame)] {
    if (context_->canvas() == nullptr) {
      NEXO_LOGF(LS_DEBUG, kTag, "AddVideoFrameReq ignore frame");
    } else if (!frame) {
      // The caller has already had its return value by now, so an empty frame can be reported only
      // as an event.
      SendEvent(kErrRenderEmptyFrame);
    } else {
      context_->UpdateTextureFrame(*frame);
    }
  });
}

void VideoRenderPlugin::OutputFrame() {
  // Runs on every tick of the looper. The check here avoids a task on the queue for the usual case
  // that no image is shown; the context checks again once the task runs.
  if (!context_->pushed_images().is_shown()) return;
  Invoke(NEXO_FROM_HERE, [&] { context_->OutputPushedImage(); });
}

int VideoRenderPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  NEXO_LOGF(LS_DEBUG, kTag, "plugin a msg process");
  const auto* event = dynamic_cast<const ExEventMsg*>(msg.get());
  if (event == nullptr) return kOk;
  const LivePusherCallbackData& params = event->params;
  if (event->code == kMsgEncoderChosen) {
    NEXO_LOGF(LS_WARNING, kTag, "receive encoder update event, init_type=%d, real_type=%d",
              params.param1, params.param2);
    // The second parameter is the type that the encoder really uses, which may differ from the one
    // it was set up with. The output has to follow the real one.
    SetImageFormat(ImageFormat{params.param2});
  } else if (event->code == kMsgEncoderSurface) {
    NEXO_LOGF(LS_WARNING, kTag, "receive encoder surface window update event, window=%lld",
              static_cast<long long>(params.param6));
    if (params.param6 != 0) SetOutputWindow(params.param6);
  }
  return kOk;
}

// ---- Life cycle ----

GLContext* VideoRenderPlugin::CreateGLContext() {
  return InvokeOr(NEXO_FROM_HERE, nullptr, [&] { return context_->CreateGLContext(); });
}

void* VideoRenderPlugin::AttachGLContext(void* share_context) {
  return InvokeOr(NEXO_FROM_HERE, nullptr,
                  [&] { return context_->AttachGLContext(share_context); });
}

int VideoRenderPlugin::DetachGLContext() {
  return Invoke(NEXO_FROM_HERE, [&] {
    // OutputPushedImage uses the canvas without a null check, so the ticks have to end together
    // with the canvas.
    StopLooper(looper_);
    context_->DetachGLContext();
    return kOk;
  });
}

int VideoRenderPlugin::Initial(std::shared_ptr<RenderInitReq> request) {
  if (!request) return kErrNullMessage;
  return Invoke(NEXO_FROM_HERE, [&] {
    // Without a GL context nothing has changed yet when this fails: an earlier looper is left as
    // it was.
    if (!context_->CreateCanvas(*request)) return kErrFailed;
    // A repeated Initial would otherwise leave two loopers ticking.
    StopLooper(looper_);
    looper_ = StartLooper(NEXO_FROM_HERE, kLooperIntervalMs, [this] { OutputFrame(); });
    return kOk;
  });
}

// The GL context and the display window stay, so Initial can follow without another attach. The
// views go with the canvas and have to be added again.
int VideoRenderPlugin::Destroy() {
  return Invoke(NEXO_FROM_HERE, [&] {
    context_->DestroyCanvas();
    StopLooper(looper_);
    return kOk;
  });
}

// ---- The camera's picture ----

int VideoRenderPlugin::SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) {
  return Invoke(NEXO_FROM_HERE, [&] {
    context_->SetCustomBeauty(std::move(filter));
    return kOk;
  });
}

int VideoRenderPlugin::AddFrameView(bool, bool use_player_view, int* view_id) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "RenderAddFrameViewReq");
    // On this path *view_id is not written, so the caller must look at the return value before
    // using it.
    if (!CanvasFor("RenderAddFrameViewReq", rtc::LS_WARNING)) return kErrNullMessage;
    *view_id = context_->AddFrameView(use_player_view);
    return kOk;
  });
}

int VideoRenderPlugin::SetFrameRate(int fps) {
  // Whole microseconds, rounded down: 30 fps gives 33,333. Zero or a negative rate gives an
  // interval of 0. The same interval also paces the frames made from a pause bitmap.
  const int interval_us = fps > 0 ? 1'000'000 / fps : 0;
  context_->frame_pacer().SetInterval(interval_us);
  NEXO_LOGF(LS_INFO, kTag, "set frame rate fps=%d, frame_interval=%d", fps, interval_us);
  return kOk;
}

int VideoRenderPlugin::SetPaused(bool paused) {
  // Set straight from the calling thread, without waiting for the queue. While it is on, frames
  // that carry a picture are refused and nothing is presented to the window.
  context_->SetPaused(paused);
  return kOk;
}

// ---- Preview ----

int VideoRenderPlugin::SetDisplayWindow(std::shared_ptr<platform::PreviewSurface> view,
                                        int preview_view_id) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "RenderSetDisplayWindowReq window %p",
              static_cast<void*>(view.get()));
    // Refused before the context is touched, so a null view leaves the present window in place. To
    // take the window away, call DestroyDisplayWindow.
    if (!view) return kErrNullMessage;
    return context_->SetDisplayWindow(std::move(view), preview_view_id) ? kOk : kErrFailed;
  });
}

int VideoRenderPlugin::DestroyDisplayWindow() {
  return Invoke(NEXO_FROM_HERE, [&] {
    context_->DestroyDisplayWindow();
    return kOk;
  });
}

int VideoRenderPlugin::ScreenSizeDoChange(int width, int height) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // A size that arrives before Initial is logged but not kept. The canvas then follows the
    // window until a size is given again.
    if (context_->canvas()) context_->SetScreenSize({width, height});
    NEXO_LOGF(LS_INFO, kTag, "render screen size change width=%d, height=%d", width, height);
    return kOk;
  });
}

int VideoRenderPlugin::SetDisplayMode(int mode) {
  NEXO_LOGF(LS_INFO, kTag, "VideoRenderService set display mode %d", mode);
  return Invoke(NEXO_FROM_HERE, [&] {
    if (Canvas* canvas = context_->canvas()) canvas->setDisplayMode(CanvasDisplayMode{mode});
    return kOk;
  });
}

int VideoRenderPlugin::SwitchPreviewMirror() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_WARNING, kTag, "RenderSwitchPreviewMirrorReq switch preview mirror");
    if (Canvas* canvas = CanvasFor("RenderSwitchPreviewMirrorReq", rtc::LS_WARNING)) {
      PostMirror(*canvas, Canvas::kPreviewViewId);
      // The snapshot is mirrored along with the preview, so the two keep the same relation to each
      // other after the switch.
      PostMirror(*canvas, Canvas::kSnapshotViewId);
    }
    return kOk;
  });
}

// ---- Output ----

int VideoRenderPlugin::SetOutputResolution(int width, int height) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "RenderSetOutputResolution");
    // Without a canvas the size is not stored and the call still returns kOk. A canvas made later
    // takes its size from the request given to Initial.
    if (Canvas* canvas = CanvasFor("RenderSetOutputResolution", rtc::LS_DEBUG)) {
      canvas->setOutputSize({width, height});
    }
    return kOk;
  });
}

int VideoRenderPlugin::SetImageFormat(ImageFormat format) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_INFO, kTag, "SetImageFormat");
    if (Canvas* canvas = CanvasFor("SetImageFormat", rtc::LS_DEBUG))
      canvas->setOutputFormat(format);
    return kOk;
  });
}

int VideoRenderPlugin::SwitchOutputMirror() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_WARNING, kTag, "RenderSwitchOutputMirrorReq switch output mirror");
    Canvas* canvas = CanvasFor("RenderSwitchOutputMirrorReq", rtc::LS_WARNING);
    // Unlike the preview's switch, this one tells the caller when there was no canvas to mirror.
    if (canvas == nullptr) return kErrNullMessage;
    PostMirror(*canvas, Canvas::kInputViewId);
    return kOk;
  });
}

int VideoRenderPlugin::SetOutputWindow(int64_t) { return kOk; }

// ---- Overlays ----

int VideoRenderPlugin::AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request) {
  // Checked on the calling thread, the last point at which an error can be returned. If the canvas
  // is missing when the task runs, that is only logged. The task shares the request, so the caller
  // should not change it after this call.
  if (!request) return kErrNullMessage;
  return Post(NEXO_FROM_HERE, "AddWatermark", [this, request = std::move(request)] {
    const NormalizedRect& rect = request->rect;
    NEXO_LOGF(LS_WARNING, kTag, "RenderAddWatermarkReq path %s w %f h %f x %f y %f",
              request->path.c_str(), rect.width, rect.height, rect.x, rect.y);
    if (Canvas* canvas = CanvasFor("RenderAddWatermarkReq", rtc::LS_WARNING)) {
      context_->overlays().AddWatermark(*canvas, *request);
    }
  });
}

int VideoRenderPlugin::AddWatermarkByBuffer(
    std::shared_ptr<RenderAddWatermarkByBufferReq> request) {
  if (!request) return kErrNullMessage;
  return Post(NEXO_FROM_HERE, "AddWatermarkByBuffer", [this, request = std::move(request)] {
    const NormalizedRect& rect = request->rect;
    NEXO_LOGF(
        LS_WARNING, kTag, "RenderAddWatermarkReq buffer width %d height %d  w %f h %f x %f y %f",
        request->pixels.width, request->pixels.height, rect.width, rect.height, rect.x, rect.y);
    if (Canvas* canvas = CanvasFor("RenderAddWatermarkReq", rtc::LS_WARNING)) {
      // The shared pointer itself is handed on here, not a plain reference as for a watermark from
      // a path, so the overlay code can keep the pixels without copying them.
      context_->overlays().AddWatermarkByBuffer(*canvas, request);
    }
  });
}

int VideoRenderPlugin::SetWaterMarkVisible(bool visible) {
  return Post(NEXO_FROM_HERE, "ExternMsgProcess", [this, visible] {
    NEXO_LOGF(LS_WARNING, kTag, "RenderWaterMarkVisibleReq");
    if (Canvas* canvas = CanvasFor("RenderWaterMarkVisibleReq", rtc::LS_WARNING)) {
      Overlays::SetWatermarksVisible(*canvas, visible);
    }
  });
}

int VideoRenderPlugin::AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request,
                                       int* addon_id) {
  *addon_id = kRefusedId;
  if (!request) return kErrNullMessage;
  // Waits for the queue, because the id has to be written before the caller goes on.
  return InvokeOr(NEXO_FROM_HERE, kErrFailed, [&] {
    NEXO_LOGF(LS_WARNING, kTag, "RenderAddDynamicAdonsReq path %s", request->path.c_str());
    Canvas* canvas = context_->canvas();
    // The form of is_directory that takes an error code does not throw: a path that is missing or
    // cannot be read counts as no directory. That case, like a missing canvas, returns kOk with an
    // id of -1, so the caller has to check the id as well as the result.
    if (std::error_code error; !canvas || !std::filesystem::is_directory(request->path, error)) {
      LogIgnored("RenderAddDynamicAdonsReq", rtc::LS_WARNING);
      return kOk;
    }
    *addon_id = context_->overlays().AddAddon(*canvas, *request).value_or(kRefusedId);
    // Here the addon was tried and refused, which is a failure, unlike the ignored request above.
    return *addon_id == kRefusedId ? kErrFailed : kOk;
  });
}

int VideoRenderPlugin::RemoveDynamicAdons(int addon_id) {
  return Post(NEXO_FROM_HERE, "RemoveDynamicAdons", [this, addon_id] {
    if (Canvas* canvas = context_->canvas()) context_->overlays().RemoveAddon(*canvas, addon_id);
  });
}

int VideoRenderPlugin::SetImage(std::shared_ptr<RenderSetImageReq> request) {
  if (!request) return kErrNullMessage;
  return Post(NEXO_FROM_HERE, "SetImage", [this, request = std::move(request)] {
    const RgbaPixels& pixels = request->pause_image.pixels;
    const NormalizedRect& rect = request->rect;
    NEXO_LOGF(LS_DEBUG, kTag, "RenderSetImageReq buffer width %d height %d  w %f h %f x %f y %f",
              pixels.width, pixels.height, rect.width, rect.height, rect.x, rect.y);
    if (Canvas* canvas = CanvasFor("RenderSetImageReq", rtc::LS_DEBUG)) {
      context_->pushed_images().Set(*canvas, request);
    }
  });
}

int VideoRenderPlugin::DisplayPushImage(bool pause, bool network_poor) {
  return Post(NEXO_FROM_HERE, "DisplayPushImage", [this, pause, network_poor] {
    if (Canvas* canvas = CanvasFor("RenderDisplayPushImageReq", rtc::LS_DEBUG)) {
      // If this leaves an image shown, the looper's ticks start to compose the pictures, and
      // camera frames only update their views until it is hidden again.
      context_->pushed_images().Display(*canvas, pause, network_poor);
    }
  });
}

// ---- Mixed streams ----

int VideoRenderPlugin::CreateRenderMixFlowView(const MixViewReq& request, int* view_id) {
  *view_id = kRefusedId;
  // Without a canvas the result is still kOk, and the id of -1 set above is all that tells the
  // caller that no view was made.
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_WARNING, kTag, "RenderMixFlowReq");
    if (Canvas* canvas = CanvasFor("CreateRenderMixFlowViewReq", rtc::LS_WARNING)) {
      *view_id = context_->mix_views().Create(*canvas, request);
    }
    return kOk;
  });
}

int VideoRenderPlugin::DestroyRenderMixFlowView(int view_id) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (Canvas* canvas = context_->canvas()) context_->mix_views().Destroy(*canvas, view_id);
    return kOk;
  });
}

int VideoRenderPlugin::MixFlowVisible(const MixViewVisibleReq& request) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (Canvas* canvas = context_->canvas()) context_->mix_views().SetVisible(*canvas, request);
    return kOk;
  });
}

int VideoRenderPlugin::MixFlowPosChange(int view_id, float x, float y, float width, float height) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // Without a canvas an empty size is passed, and whether the move succeeds is left to Move.
    const PixelSize output = context_->canvas() ? context_->canvas()->output_size() : PixelSize{};
    return context_->mix_views().Move(view_id, {x, y, width, height}, output) ? kOk : kErrFailed;
  });
}

int VideoRenderPlugin::MixFlowMirror(int view_id) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (Canvas* canvas = context_->canvas()) {
      // Ids above kCamera name a mixed stream's view directly. Any other value means the camera,
      // whose view id is given out by AddFrameView and so has to be looked up.
      PostMirror(*canvas, view_id > MixViews::kCamera ? view_id : context_->camera_view_id());
    }
    return kOk;
  });
}

int VideoRenderPlugin::CreateTexture(ImageFormat format, uint32_t* texture) {
  *texture = 0;
  return Invoke(NEXO_FROM_HERE, [&] {
    // In OpenGL ES the first bind fixes what kind of texture a name stands for, so the target must
    // be chosen by format before the bind. Any format but kTextureOes gives a plain 2D texture.
    const GLenum target =
        format == ImageFormat::kTextureOes ? GL_TEXTURE_EXTERNAL_OES : GL_TEXTURE_2D;
    glGenTextures(1, texture);
    CheckGlError("glGenTextures");
    glBindTexture(target, *texture);
    SetTextureParameters(target, 0);
    return kOk;
  });
}

// Takes back a name made by CreateTexture, on the queue's thread where its GL context is used.
// Zero, which CreateTexture leaves in place until it has a name, is accepted and ignored.
int VideoRenderPlugin::DestroyTexture(uint32_t texture) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (texture == 0) return kOk;
    DeleteTextures(1, &texture);
    NEXO_LOGF(LS_WARNING, kTag, "delete texture %u", texture);
    return kOk;
  });
}

// ---- Snapshots and statistics ----

int VideoRenderPlugin::SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // A null callback ends delivery, but snapshot times already scheduled are still used up as
    // pictures are drawn.
    context_->SetSnapshotCallback(std::move(callback));
    return kOk;
  });
}

int VideoRenderPlugin::Snapshot(int count, int interval_ms) {
  // Does not wait. The first snapshot's time is taken when the task runs, so work ahead of it on
  // the queue delays the whole series.
  return Post(NEXO_FROM_HERE, "Snapshot",
              [this, count, interval_ms] { context_->ScheduleSnapshots(count, interval_ms); });
}

// Read directly on the calling thread, as the statistics may be used from any thread. The caller
// does not wait behind a picture that is being drawn.
int VideoRenderPlugin::GetRenderStat() const { return context_->statistics().frames_per_second(); }

int64_t VideoRenderPlugin::GetRenderCostPerFrame() const {
  return context_->statistics().average_cost_ms();
}

}  // namespace avcore
