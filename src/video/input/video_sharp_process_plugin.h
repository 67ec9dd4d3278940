#pragma once

#include <memory>

#include "core/plugin_interface.h"
#include "video/common/i420_converter.h"

namespace avcore {

// Sharpens pictures a little before they are encoded, which keeps text on a pushed screen legible
// at low bitrates. Sends I420; a picture that is not in memory passes unchanged.
class VideoSharpProcessPlugin final : public PluginInterface {
 public:
  VideoSharpProcessPlugin(MicroCoreHandler* handler, int id);

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

 private:
  I420Converter converter_;
};

}  // namespace avcore
