#pragma once

#include <map>
#include <memory>

#include "base/timestamp_aligner.h"
#include "core/plugin_interface.h"
#include "media/frame_wrappers.h"
#include "media/pipeline_video_frame.h"
#include "video/common/frame_counter.h"
#include "video/common/picture_fitter.h"

namespace avcore {

// A stream of pictures that the application supplies.
struct CustomVideoSource {
  int width = 0;
  int height = 0;
  int stride = 0;
  int fps = 0;
  int rotation = 0;
  ImageFormat format = ImageFormat::kI420;
  int texture_id = -1;
};

// Where the application's own pictures enter: the main stream (id 0) and those mixed into it. It
// checks each `wend::CustomVideoFrame` against its size, moves its time stamp onto the wall clock
// that the sound uses, and sends it on without copying. Any thread may call.
class CustomVideoPlugin final : public PluginInterface {
 public:
  CustomVideoPlugin(MicroCoreHandler* handler, int id);

  // Frames of a source are dropped until it has been registered.
  int InitReq(int source_id, const CustomVideoSource& description);
  // These give `kErrNotFound`, and -1, for an unknown source.
  int UnInitReq(int source_id);
  int UpdateResolution(int source_id, int width, int height);
  int GetTextureId(int source_id);

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

 private:
  struct Source {
    CustomVideoSource description;
    rtc::CaptureTimeAligner aligner;
    FrameCounter counter;
    PictureFitter fitter;
  };

  std::map<int, Source> sources_;  // The plugin's queue only.
};

}  // namespace avcore
