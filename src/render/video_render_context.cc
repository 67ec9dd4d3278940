/*
 * Takes each frame from its arrival to the preview window, the output and the snapshots. A frame
 * goes first to its view on the canvas. If its stream sets the pace, the views are then drawn into
 * the frame buffer, shown in the window, passed to the output and, when one is due, read as a
 * snapshot. While a pushed image is shown, camera frames still reach their views, but the pictures
 * come from periodic calls to OutputPushedImage instead. Set-up runs from GL context to canvas to
 * views, and teardown removes the canvas and window before the context they depend on.
 */
#include "render/video_render_context.h"

#include <utility>

#include "base/logging.h"
#include "core/time_helpers.h"
#include "os/clock.h"
#include "render/gl/yuv_texture.h"

namespace avcore {
namespace {

using enum OperationType;

constexpr char kTag[] = "VideoRender";
constexpr NormalizedRect kWholePicture = {0, 0, 1, 1};
constexpr int kWholeComposition = 0;
// A still picture for a poor network need not cost more than five frames a second.
constexpr int64_t kDrawnImageIntervalUs = 200'000;

RenderOperation SourceAspectMessage(int view_id, const wend::VideoFrame& frame) {
  const float aspect = PixelSize{frame.width(), frame.height()}.aspect();
  return RenderOperation::ViewMessage(kViewMsgSetSourceAspect, view_id, SourceAspect{aspect, 0.5f});
}

// Only the texture's id travels, not the pixels or a hold on the frame, so the texture must still
// contain the picture when the canvas draws it.
RenderOperation TextureMessage(int view_id, const wend::VideoFrame& frame) {
  return RenderOperation::ViewMessage(kViewMsgSetTexture, view_id,
                                      static_cast<int>(frame.texture_id()));
}

}  // namespace

// Replaces an earlier context object, after its canvas and window are gone. The new one has no
// native context until AttachGLContext calls Create. The returned pointer stays owned here and
// ends with the next call.
GLContext* VideoRenderContext::CreateGLContext() {
  DetachGLContext();
  gl_context_ = std::make_unique<NexoEAGLContext>();
  return gl_context_.get();
}

void* VideoRenderContext::AttachGLContext(void* share_context) {
  if (!gl_context_) CreateGLContext();
  // Attaching a second time starts afresh: the canvas and the window are dropped, and both have to
  // be set up again afterwards.
  DetachGLContext();
  if (!gl_context_->Create(share_context))
    NEXO_LOGF(LS_ERROR, kTag, "cannot create an OpenGL ES 3 context");
  return gl_context_->GetNativeContext();
}

void VideoRenderContext::DetachGLContext() {
  DestroyCanvas();
  display_window_.reset();
  // Comes last, since the canvas and the window need a live context to be taken down. The object
  // itself is kept, so that a later attach can use it again.
  if (gl_context_) gl_context_->Destroy();
}

bool VideoRenderContext::CreateCanvas(const RenderInitReq& request) {
  // An attach that failed leaves a context object without a native context, so both are checked
  // before any GL call is made.
  if (!gl_context_ || gl_context_->GetNativeContext() == nullptr) return false;
  DestroyCanvas();
  ProbeRenderer();
  canvas_ = std::make_unique<Canvas>(request.has_preview);
  canvas_->setOutputSize({request.output_width, request.output_height});
  canvas_->setOutputFormat(request.output_format);
  NEXO_LOGF(LS_INFO, kTag, "render init with output width=%d, height=%d, format=%d",
            request.output_width, request.output_height, static_cast<int>(request.output_format));
  canvas_->setOutputCallback(output_.send);
  canvas_->initGLState();
  if (filter_) filter_->Create(gl_context_->GetNativeContext());
  // GL reads the bottom row first, so snapshots are drawn upside down.
  canvas_->postOperation(RenderOperation::ViewMessage(kViewMsgFlipY, Canvas::kSnapshotViewId));
  return true;
}

void VideoRenderContext::DestroyCanvas() {
  if (!canvas_) return;
  // The camera view holds callbacks that run the filter, so the canvas goes before the filter
  // gives up its GL side. The early return above keeps the filter's Destroy from running when
  // there was no canvas.
  canvas_.reset();
  if (filter_) filter_->Destroy();
  pushed_images_.ForgetDisplay();
  screen_size_given_ = false;
}

bool VideoRenderContext::SetDisplayWindow(std::shared_ptr<platform::PreviewSurface> view,
                                          int preview_view_id) {
  NEXO_LOGF(LS_DEBUG, kTag, "render window %p", static_cast<void*>(view.get()));
  preview_view_id_ = preview_view_id;
  display_window_.reset();  // A window can have only one drawable at a time.
  if (gl_context_) display_window_ = gl_context_->CreateSurface(std::move(view));
  if (!display_window_) NEXO_LOGF(LS_ERROR, kTag, "cannot draw to the preview window");
  return display_window_ != nullptr;
}

// The canvas stays, so output and snapshots go on without a preview. Clearing the mark lets the
// next window have a first-frame event of its own.
void VideoRenderContext::DestroyDisplayWindow() {
  display_window_.reset();
  if (gl_context_) gl_context_->BindSurface(nullptr);
  first_frame_sent_ = false;
  NEXO_LOGF(LS_WARNING, kTag, "render destroy display window");
}

// Needs a canvas. From here on PreparePicture no longer follows the window's size, until the
// canvas is destroyed.
void VideoRenderContext::SetScreenSize(PixelSize size) {
  canvas_->onChange(size);
  screen_size_given_ = true;
}

void VideoRenderContext::SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) {
  snapshot_callback_ = std::move(callback);
}

void VideoRenderContext::ScheduleSnapshots(int count, int interval_ms) {
  const int64_t now_us = GetNowUs();
  // The 64-bit index keeps the product in 64 bits. A count of 3 at 500 ms gives now, now + 500,000
  // and now + 1,000,000 us. Equal times merge in the set, so an interval of 0 yields one snapshot
  // whatever the count. The times are later compared with frame timestamps, which therefore have
  // to be on the same clock.
  for (int64_t i = 0; i < count; ++i) snapshot_times_us_.insert(now_us + i * interval_ms * 1000);
}

int VideoRenderContext::AddFrameView(bool use_player_view) {
  // Another call makes a further view and turns the camera's frames to it, as TargetViewId reads
  // this id for each frame.
  const int id = camera_view_id_ = view_ids_.Next();
  canvas_->postOperation(RenderOperation::Command(
      use_player_view ? kCanvasCmdCreatePlayerView : kCanvasCmdCreateVideoView, id,
      Canvas::kCameraLayer));
  if (filter_) {
    const FrameFilter apply = {
        .apply =
            [this](GLuint texture, int width, int height, void* extra) {
              // The filter is looked up at each call rather than captured, so one that is replaced
              // or cleared later takes effect without a new view. With none, the texture passes
              // through as it is.
              if (!filter_) return texture;
              return static_cast<GLuint>(
                  filter_->Process(static_cast<int>(texture), width, height, extra));
            },
        .passes_through = [this] { return !filter_ || filter_->PassesThrough(); }};
    canvas_->postOperation(RenderOperation::ViewMessage(kViewMsgFlipY, id));
    canvas_->postOperation(RenderOperation::ViewMessage(kViewMsgSetFrameFilter, id, apply));
  }
  // Together with the flip above, a video view gets two flips with a filter and one without, and a
  // player view gets one with a filter and none without.
  if (!use_player_view) canvas_->postOperation(RenderOperation::ViewMessage(kViewMsgFlipY, id));
  statistics_.RestartSecond(GetNowMs());
  return id;
}

// A mixed stream's id is also the id of its view. Frames of a stream that has no mixed view fall
// to the camera's view.
int VideoRenderContext::TargetViewId(const wend::VideoFrame& frame) const {
  return mix_views_.Contains(frame.stream_id()) ? frame.stream_id() : camera_view_id_;
}

bool VideoRenderContext::AddVideoFrame(const SharedFrame& shared, int64_t waiting) {
  const wend::VideoFrame& frame = *shared;
  const int64_t begin_ms = GetNowMs();
  const bool drives_render = mix_views_.ShouldDriveRender(frame.stream_id());
  // A stream that does not set the pace has only its view updated; its picture appears when the
  // pacing stream next causes a drawing. False therefore does not by itself mean that the frame
  // was dropped.
  if (!HandToView(shared, drives_render) || !drives_render) return false;
  FollowBudget(waiting);
  if (!pushed_images_.is_shown()) DrawCameraPicture(frame);
  statistics_.CountFrame(begin_ms, GetNowMs());
  return true;
}

// A filter that gives up work when the pictures wait keeps the push from dropping them; one that
// draws nothing has nothing to give up.
void VideoRenderContext::FollowBudget(int64_t waiting) {
  if (!filter_) return;
  const int64_t seconds_ended = budget_.seconds_ended();
  const int level = budget_.OnPicture(os::MonotonicMillis(), waiting);
  // The count changes only when OnPicture has closed a second, so the summary is logged once for
  // each second and not for each picture.
  if (budget_.seconds_ended() != seconds_ended) {
    const DrawingBudget::Second& second = budget_.last_second();
    NEXO_LOGF(LS_VERBOSE, kTag,
              "drawing budget: %lld pictures, %.2f waiting on average, %lld at most, backlog "
              "%+lld besides the longest picture: level %d",
              static_cast<long long>(second.pictures), second.mean_waiting,
              static_cast<long long>(second.most_waiting),
              static_cast<long long>(second.backlog_change), second.level);
  }
  if (level == shedding_) return;
  NEXO_LOGF(LS_INFO, kTag, "the filter gives up work at level %d (of %d): %lld pictures wait",
            level, DrawingBudget::kMostShed, static_cast<long long>(waiting));
  shedding_ = level;
  filter_->SetShedding(level);
}

// False if the frame is to be dropped. One without a picture is not: it redraws the last.
bool VideoRenderContext::HandToView(const SharedFrame& shared, bool drives_render) {
  const wend::VideoFrame& frame = *shared;
  // A texture frame whose id is 0 has no picture to offer. Unless it has planes, it takes the
  // redraw path below, ahead of the pause and pacing checks.
  const bool in_texture = IsTextureFormat(frame.format()) && frame.texture_id() > 0;
  if (!in_texture && !HasPlanes(frame)) return true;
  // The pacer is asked only about the stream that sets the pace, and not while paused, so frames
  // of other streams are never measured against its interval.
  if (paused_ || (drives_render && frame_pacer_.DropByInterval(frame.pts()))) return false;

  const int view_id = TargetViewId(frame);
  if (in_texture) {
    canvas_->postOperation(SourceAspectMessage(view_id, frame));
    canvas_->postOperation(TextureMessage(view_id, frame));
    return true;
  }
  canvas_->applyPendingOperations();  // Before the first frame, the view is among them.
  if (canvas_->sendOperation(RenderOperation::ViewMessage(kViewMsgVideoFrame, view_id, shared)) !=
      RenderResult::kNothingToDraw) {
    return true;
  }
  // Only a pacing frame would have given an output picture, so only its failure counts as a loss,
  // and only while someone takes the output.
  if (drives_render && output_.has_taker()) output_.lose();
  return false;
}

void VideoRenderContext::UpdateTextureFrame(const wend::VideoFrame& frame) {
  if (!IsTextureFormat(frame.format()) || paused_) return;
  const int view_id = TargetViewId(frame);
  canvas_->sendOperation(SourceAspectMessage(view_id, frame));
  if (frame.format() == ImageFormat::kTexture2d) {
    canvas_->sendOperation(RenderOperation::ViewMessage(kViewMsgUseTexture2D, view_id, 1));
  }
  canvas_->sendOperation(TextureMessage(view_id, frame));
}

void VideoRenderContext::PreparePicture() {
  gl_context_->BindSurface(display_window_.get());
  // Until a screen size is given, the canvas follows the window, so a resized window is picked up
  // at the next picture. The comparison spares the canvas a change on every frame.
  if (display_window_ && !screen_size_given_) {
    const PixelSize window = {display_window_->size.width, display_window_->size.height};
    if (window != canvas_->display_size()) canvas_->onChange(window);
  }
  canvas_->prepareRender();
}

// Returns the texture that is being drawn into, or 0.
GLuint VideoRenderContext::BeginPicture(bool clear) {
  PreparePicture();
  return canvas_->bindFrameBuffer(clear);
}

// On a software renderer every pass over the picture costs milliseconds. The picture is drawn only
// for those who see it, the preview or a snapshot, or for an output that differs from the frame,
// and then only into the frame buffer when someone other than the output reads it there.
void VideoRenderContext::DrawCameraPicture(const wend::VideoFrame& frame) {
  const bool seen = display_window_ != nullptr || SnapshotDue(frame.pts());
  const bool output = output_.has_taker();
  if (!seen && !output) return;
  PreparePicture();
  // DrawPushedImage leaves the bare projection on, so it is turned off here before the camera's
  // picture is drawn.
  canvas_->setBareProjection(false);
  if (!seen && OutputIsCameraFrame(frame)) return canvas_->outputFrame(frame);

  // Clearing can be left out when the camera's picture covers the whole output, as it then
  // overwrites all that the last picture left.
  const GLuint texture = canvas_->bindFrameBuffer(!mix_views_.CameraCoversOutput());
  if (texture == 0) {
    if (output) output_.lose();
    return;
  }
  // Where the output alone sees the picture, it reads the camera view's texture itself rather than
  // a copy of it in the frame buffer.
  if (!seen && output && TargetViewId(frame) == camera_view_id_ &&
      mix_views_.CameraAloneFillsOutput(*canvas_)) {
    canvas_->spareCameraCopy(camera_view_id_);
  }
  mix_views_.Draw(*canvas_, frame.pts());
  PresentToScreen(preview_view_id_, frame.pts());
  // The frame buffer may be used up only if nobody reads it later. With a snapshot due it has to
  // last until TakeSnapshotIfDue at the end, so `seen` is true then even without a window.
  if (output && !canvas_->renderOutput(texture, frame.pts(), frame.capture_time_ms(),
                                       /*frame_buffer_spent=*/!seen)) {
    output_.lose();
  }
  canvas_->restoreFrameBuffer();
  TakeSnapshotIfDue(frame.pts());
}

bool VideoRenderContext::OutputIsCameraFrame(const wend::VideoFrame& frame) const {
  return TargetViewId(frame) == camera_view_id_ && mix_views_.CameraAloneFillsOutput(*canvas_) &&
         canvas_->outputIsFrame(camera_view_id_, frame);
}

void VideoRenderContext::OutputPushedImage() {
  if (!pushed_images_.is_shown()) return;
  // While paused with a pause bitmap, the frame is made without GL and at the camera's frame
  // interval. In the other cases the image is drawn, at most once in 200,000 us.
  const bool without_gl = paused_ && pushed_images_.has_pause_bitmap();
  const int64_t now_us = GetNowUs();
  // Set on each call, because a pause can begin or end between two calls and change which interval
  // applies.
  pushed_image_pacer_.SetInterval(without_gl ? frame_pacer_.interval() : kDrawnImageIntervalUs);
  if (pushed_image_pacer_.DropByInterval(now_us)) return;

  if (!without_gl) return DrawPushedImage(now_us);
  if (auto frame = pushed_images_.MakePauseFrame(canvas_->output_size(), now_us)) {
    output_.send(std::move(frame));
  }
}

// Snapshots are not taken here: those that fall due while the image is shown stay in the set until
// a camera picture is drawn.
void VideoRenderContext::DrawPushedImage(int64_t now_us) {
  const GLuint texture = BeginPicture(true);
  if (texture == 0) return;
  canvas_->drawLayer(PushedImages::kLayer, now_us, kWholePicture, 0);
  canvas_->setBareProjection(true);  // Its lettering must read the right way round.
  if (output_.has_taker()) canvas_->renderOutput(texture, now_us, now_us / 1000);
  canvas_->restoreFrameBuffer();
  PresentToScreen(kWholeComposition, now_us);
}

void VideoRenderContext::PresentToScreen(int only_view_id, int64_t pts) {
  if (paused_ || !display_window_) return;
  // When the mixed views do not draw the window themselves, it gets the whole composition.
  if (!mix_views_.DrawToDisplay(*canvas_, only_view_id, pts)) canvas_->drawDisplay();
  gl_context_->Present(*display_window_);
}

bool VideoRenderContext::SnapshotDue(int64_t pts) const {
  return !snapshot_times_us_.empty() && *snapshot_times_us_.begin() <= pts;
}

void VideoRenderContext::TakeSnapshotIfDue(int64_t pts) {
  if (!SnapshotDue(pts)) return;
  // One time is used up per picture, so if three are due, the next three pictures take one each.
  // It is removed before the callback is looked at, which keeps times from piling up when there is
  // no callback.
  snapshot_times_us_.erase(snapshot_times_us_.begin());
  if (!snapshot_callback_) return;
  if (auto picture = canvas_->snapshot(pts)) snapshot_callback_->OnSnapshot(std::move(picture));
}

}  // namespace avcore
