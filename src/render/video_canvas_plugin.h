#pragma once

#include <memory>
#include <mutex>

#include "core/plugin_interface.h"
#include "media/pipeline_video_frame.h"

namespace avcore {

// The small compositor of the external-stream mode: turns each frame by its rotation, crops and
// scales it to the output size, mirrors it, and sends it on as I420 or as a BGRA pixel buffer. It
// has a GL context of its own on its queue's thread. Any thread may call; the operations wait for
// their work on the queue unless they say otherwise.
class VideoCanvasPlugin : public PluginInterface {
 public:
  VideoCanvasPlugin(MicroCoreHandler* handler, int id);
  ~VideoCanvasPlugin() override;

  // Takes `wend::VideoFrame`s, of which texture frames give no output; kErrFailed for other data.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int CommonUninit() override;

  // Returns the EGLContext, or null on a machine without OpenGL ES 3.
  void* AttachGLContext(void* shared_context);
  int DetachGLContext();
  // kBgra gives pixel buffers, any other format I420 in memory. `api_level` is only logged.
  int Initial(int api_level, ImageFormat pixel_format, int width, int height);
  // Does not wait; takes effect with the next frame.
  int SetOutputResolution(int width, int height);
  int Noop() { return kOk; }

 private:
  class Painter;

  struct OutputSize {
    int width = 0;
    int height = 0;
  };

  void AddVideoFrame(const std::shared_ptr<const wend::VideoFrame>& shared);
  void StoreOutputSize(OutputSize size);
  OutputSize output_size() const;

  std::unique_ptr<Painter> painter_;  // Null without a GL context.
  ImageFormat output_format_ = ImageFormat::kI420;

  mutable std::mutex size_mutex_;
  OutputSize output_size_;
};

}  // namespace avcore
