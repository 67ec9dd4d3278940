#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/sound/pcm_format.h"
#include "platform/sound/sound_status.h"

namespace platform {

// One end of the I/O unit: a microphone, a loudspeaker or a stand-in for either. A port outlives
// the units that open it in turn, so a file goes on where it was when the unit is rebuilt. The
// unit transfers on its I/O thread, and makes the other calls while that thread is not running.
class SoundPort {
 public:
  virtual ~SoundPort() = default;

  // Takes the device, and fails if it is missing.
  virtual SoundStatus Open() { return {}; }
  virtual void Close() {}

  // Fixes the format and the length of each transfer.
  virtual SoundStatus Configure(PcmFormat /*format*/, size_t /*frames*/) { return {}; }

  // Follows the last transfer of a run.
  virtual void Stop() {}

  // True once the port has shown that it transfers at a pace of its own, as a sound card does.
  // Otherwise the unit paces it by the clock.
  virtual bool KeepsTime() const { return false; }
};

class SoundSource : public SoundPort {
 public:
  // Fills `samples`, whose first frame belongs to `time_us` on the monotonic clock. False if the
  // device has stopped delivering.
  virtual bool Read(std::span<int16_t> samples, int64_t time_us) = 0;
};

class SoundSink : public SoundPort {
 public:
  // False if the device has stopped taking sound.
  virtual bool Write(std::span<const int16_t> samples) = 0;
};

// The port for a name of `SoundDevices`. Never null: a name that means nothing fails to open.
std::unique_ptr<SoundSource> MakeSoundSource(std::string_view name);
std::unique_ptr<SoundSink> MakeSoundSink(std::string_view name);

}  // namespace platform
