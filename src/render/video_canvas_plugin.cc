/*
 * Draws incoming frames into an offscreen GL target, reads the result back in the output format
 * and sends it downstream. The GL state lives in a Painter, which AttachGLContext makes on the
 * task queue and DetachGLContext drops there. While there is no Painter, frames are not drawn.
 * Size and format are kept outside it, so they can be set before or after attaching and survive a
 * new attach.
 */
#include "render/video_canvas_plugin.h"

#include <utility>

#include "base/logging.h"
#include "platform/gl/exit_gate.h"
#include "render/gl/gl_context.h"
#include "render/gl/glxx_target_ios.h"
#include "render/views/video_view.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoCanvas";

}  // namespace

// The GL context and everything made in it, which therefore goes first.
class VideoCanvasPlugin::Painter {
 public:
  // The context is created only later, in AttachGLContext, so no GL call may be made here.
  Painter() {
    view_.setShaderTable(&shader_table_);
    view_.toggleFlipX();
  }

  GLContext& gl_context() { return gl_context_; }

  // Null if the frame cannot be drawn or there is no buffer for the result.
  std::shared_ptr<wend::VideoFrame> Paint(const SharedFrame& frame, OutputSize size,
                                          ImageFormat format) {
    auto upload = RenderOperation::ViewMessage(OperationType::kViewMsgVideoFrame, 0, frame);
    // The target is not bound yet, so this return has nothing to restore.
    if (view_.onOperation(upload) != RenderResult::kDone) return nullptr;

    EnsureTarget(output_target_, size.width, size.height).BindSelf(false);
    view_.draw(size.width, size.height, frame->pts());
    // The pixels must be read while the target is bound, before Restore. The result keeps the
    // timestamp of its source.
    std::shared_ptr<wend::VideoFrame> output = output_target_->ReadFrame(format, frame->pts());
    output_target_->Restore();
    return output;
  }

 private:
  // Declared first because members are destroyed in reverse order: the target, the view and the
  // shaders are gone before the context is.
  NexoEAGLContext gl_context_;
  ShaderTable shader_table_;
  VideoView view_{0, 0};
  std::unique_ptr<RenderTargetiOS> output_target_;
};

VideoCanvasPlugin::VideoCanvasPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "vca") {
  // Draws nothing once the process has begun to exit.
  GetTaskQueue()->SetTaskGate({platform::BeginGlTurn, platform::EndGlTurn});
}

// GL objects can be deleted only on the queue's thread, so they go while there still is one.
VideoCanvasPlugin::~VideoCanvasPlugin() {
  if (GetTaskQueue()->is_valid()) DetachGLContext();
}

int VideoCanvasPlugin::CommonUninit() {
  // After this, a detach from the destructor finds no Painter and changes nothing.
  if (GetTaskQueue()->is_valid()) DetachGLContext();
  return PluginInterface::CommonUninit();
}

void* VideoCanvasPlugin::AttachGLContext(void* shared_context) {
  return InvokeOr(NEXO_FROM_HERE, nullptr, [&]() -> void* {
    // The old Painter goes even if the new context then fails, so a failed attach leaves the
    // plugin without one.
    painter_.reset();
    auto painter = std::make_unique<Painter>();
    NEXO_LOGF(LS_INFO, kTag, "video canvas=%p create gl context=%p", static_cast<void*>(this),
              static_cast<void*>(&painter->gl_context()));
    if (!painter->gl_context().Create(shared_context)) {
      NEXO_LOGF(LS_ERROR, kTag, "cannot create an OpenGL ES 3 context");
      return nullptr;
    }
    NEXO_LOGF(LS_INFO, kTag, "video canvas=%p attach gl context=%p", static_cast<void*>(this),
              shared_context);
    // Stored only once Create has succeeded, so a painter_ that is set has had its context
    // created.
    painter_ = std::move(painter);
    return painter_->gl_context().GetNativeContext();
  });
}

int VideoCanvasPlugin::DetachGLContext() {
  return Invoke(NEXO_FROM_HERE, [&] {
    painter_.reset();
    NEXO_LOGF(LS_INFO, kTag, "video canvas=%p detech gl context", static_cast<void*>(this));
    return kOk;
  });
}

int VideoCanvasPlugin::Initial(int api_level, ImageFormat pixel_format, int width, int height) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (painter_) ProbeRenderer();
    output_format_ = pixel_format;
    StoreOutputSize({width, height});
    NEXO_LOGF(LS_INFO, kTag, "video canvas=%p init width=%d, height=%d, api.level=%d pixel.fmt=%d",
              static_cast<void*>(this), width, height, api_level, static_cast<int>(pixel_format));
    return kOk;
  });
}

int VideoCanvasPlugin::SetOutputResolution(int width, int height) {
  // This does not go through the queue. The mutex keeps width and height together as a pair, and
  // the next painted frame reads the new size.
  StoreOutputSize({width, height});
  NEXO_LOGF(LS_INFO, kTag, "video canvas=%p set output width=%d, height=%d ",
            static_cast<void*>(this), width, height);
  return kOk;
}

void VideoCanvasPlugin::StoreOutputSize(OutputSize size) {
  const std::lock_guard lock(size_mutex_);
  output_size_ = size;
}

VideoCanvasPlugin::OutputSize VideoCanvasPlugin::output_size() const {
  const std::lock_guard lock(size_mutex_);
  return output_size_;
}

int VideoCanvasPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  auto frame = std::dynamic_pointer_cast<const wend::VideoFrame>(std::move(data));
  // Null data fails here too, as the cast of a null pointer is null.
  if (frame == nullptr) return kErrFailed;
  AddVideoFrame(frame);
  return kOk;
}

void VideoCanvasPlugin::AddVideoFrame(const SharedFrame& shared) {
  const wend::VideoFrame& frame = *shared;
  ConsumeStateNotifier notifier = TrackConsumption(frame.type());
  if (!painter_) {
    NEXO_LOGF(LS_WARNING, kTag,
              "video canvas=%p, gl.ctx=%p, add video frame frame=%p failure, invalid param",
              static_cast<void*>(this), static_cast<void*>(nullptr),
              static_cast<const void*>(&frame));
    return;
  }
  // Marked before the checks below, so a frame that is skipped or cannot be drawn still counts as
  // consumed; without a Painter it is not marked.
  notifier.MarkConsumed();
  if (IsTextureFormat(frame.format()) || !HasPlanes(frame)) return;
  if (const auto output = painter_->Paint(shared, output_size(), output_format_)) {
    SendDownstream(output);
  }
}

}  // namespace avcore
