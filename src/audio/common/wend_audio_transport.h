#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "media/plugin_data.h"

namespace avcore {

// What the audio device plugin needs of the audio process plugin. Called on the device's threads.
class WENDAudioTransport {
 public:
  virtual ~WENDAudioTransport() = default;

  // Fills `samples` with what is to be heard next, or with silence. Returns their size in bytes.
  virtual int NeedMorePlayData(int channels, int sample_rate, std::span<int16_t> samples) = 0;
  // Takes a `wend::WENDAudioFrame` from the microphone. Returns 0, or -1 if it is refused.
  virtual int RecordedDataIsAvailable(std::shared_ptr<PluginData> data) = 0;

  // While either flag is set no captured block is expected, and mixing follows the clock.
  virtual void OnCaptureInterrupt(bool interrupted) = 0;
  virtual void OnCaptureInterruptSecondary(bool interrupted) = 0;
};

}  // namespace avcore
