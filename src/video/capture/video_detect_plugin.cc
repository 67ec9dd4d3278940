#include "video/capture/video_detect_plugin.h"

#include <utility>

#include "base/logging.h"
#include "media/pipeline_video_frame.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoDetect";
constexpr int kMaxWaitingFrames = 5;

}  // namespace

VideoDetectPlugin::VideoDetectPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "vd") {}

int VideoDetectPlugin::CommonUninit() {
  if (GetTaskQueue()->is_valid()) ReleaseDetector();
  return PluginInterface::CommonUninit();
}

int VideoDetectPlugin::SetCustomDetector(std::shared_ptr<ICustomDetector> detector, int width,
                                         int height) {
  if (!detector) return kErrInvalidParam;
  SetDetectSize(width, height);
  return Invoke(NEXO_FROM_HERE, [&] {
    ReleaseDetector();
    detector_ = detector;
    detector->Create();
    return kOk;
  });
}

int VideoDetectPlugin::ReleaseDetector() {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (const auto detector = std::exchange(detector_, nullptr)) detector->Destroy();
    return kOk;
  });
}

void VideoDetectPlugin::SetDetectSize(int width, int height) {
  NEXO_LOGF(LS_INFO, kTag, "detect size %dx%d", width, height);
}

int VideoDetectPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier = TrackConsumption(data->type());
  const auto* frame = dynamic_cast<const wend::VideoFrame*>(data.get());
  if (frame == nullptr) return kErrInvalidParam;
  Detect(*frame);
  if (SendDownstream(data) == kOk) notifier.MarkConsumed();
  return kOk;
}

void VideoDetectPlugin::Detect(const wend::VideoFrame& frame) {
  const auto detector = detector_;  // It may release itself.
  if (!detector || frame.data() == nullptr) return;
  if (const int waiting = GetTaskQueue()->DataTaskCount(); waiting > kMaxWaitingFrames) {
    NEXO_LOGF(LS_ERROR, kTag, "Video Remain Count: %d > maxCount %d, ignore this frame", waiting,
              kMaxWaitingFrames);
    return;
  }
  detector->Process(frame.data(), frame.width(), frame.height(), frame.rotation(), 0, nullptr);
}

}  // namespace avcore
