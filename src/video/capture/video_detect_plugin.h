#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/app_hooks.h"
#include "core/plugin_interface.h"

namespace avcore {

// Shows each camera picture to the application's detector before it is rendered. A detector that
// falls behind misses pictures; the stream does not. Any thread may call.
class VideoDetectPlugin final : public PluginInterface {
 public:
  VideoDetectPlugin(MicroCoreHandler* handler, int id);

  int CommonUninit() override;

  // Replaces the detector, and creates it on the plugin's thread.
  int SetCustomDetector(std::shared_ptr<ICustomDetector> detector, int width, int height);
  int ReleaseDetector();
  // The size of the pushed picture. It is only logged: the detector sees the camera's own size.
  void SetDetectSize(int width, int height);

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

 private:
  void Detect(const wend::VideoFrame& frame);
  // The frame's picture as the detector takes it, I420 without padding; null if it cannot be.
  uint8_t* I420Of(const wend::VideoFrame& frame);

  std::shared_ptr<ICustomDetector> detector_;  // The plugin's queue only.
  std::vector<uint8_t> i420_;                  // An NV12 frame's picture, for the detector.
};

}  // namespace avcore
