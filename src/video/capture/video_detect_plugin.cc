/*
 * Lends each passing video frame to the detector, if one is set and watching, and then sends the
 * same frame downstream whatever the detector did with it. Setting and releasing the detector go
 * through the plugin's queue. NV12 frames are first converted into a buffer that the plugin keeps;
 * other formats are handed over as they are.
 */
#include "video/capture/video_detect_plugin.h"

#include <libyuv/convert.h>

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
    // The member is emptied before the call, so a second release finds null and `Destroy` runs
    // once for each detector set.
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
  if (!detector || frame.data() == nullptr || !detector->Watches()) return;
  // Five waiting frames still let this one through; with six the detector misses it, though
  // `DataProcess` sends it on all the same.
  if (const int waiting = GetTaskQueue()->DataTaskCount(); waiting > kMaxWaitingFrames) {
    NEXO_LOGF(LS_ERROR, kTag, "Video Remain Count: %d > maxCount %d, ignore this frame", waiting,
              kMaxWaitingFrames);
    return;
  }
  if (uint8_t* const picture = I420Of(frame)) {
    detector->Process(picture, frame.width(), frame.height(), frame.rotation(), 0, nullptr);
  }
}

// An NV12 camera's pictures reach the renderer as they are; only a detector needs them planar.
uint8_t* VideoDetectPlugin::I420Of(const wend::VideoFrame& frame) {
  if (frame.format() != ImageFormat::kNv12) return frame.data();
  const int width = frame.width();
  const int height = frame.height();
  const size_t luma_bytes = static_cast<size_t>(width) * height;
  // For 1280x720 the luma takes 921,600 bytes, U starts there, V starts at 1,152,000 and the whole
  // is 1,382,400. The buffer is reused, so the returned pointer holds this picture just until the
  // next NV12 frame.
  i420_.resize(luma_bytes * 3 / 2);
  uint8_t* const u = i420_.data() + luma_bytes;
  uint8_t* const v = u + luma_bytes / 4;
  // The quarter-size chroma planes fit even sizes alone, so an odd width or height gives null and
  // the detector is passed over.
  const bool converted =
      width % 2 == 0 && height % 2 == 0 && frame.plane(1) != nullptr &&
      libyuv::NV12ToI420(frame.plane(0), frame.strides()[0], frame.plane(1), frame.strides()[1],
                         i420_.data(), width, u, width / 2, v, width / 2, width, height) == 0;
  return converted ? i420_.data() : nullptr;
}

}  // namespace avcore
