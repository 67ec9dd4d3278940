// Stand-ins for one direction of the device, for an application that brings its own sound. They
// keep the transport running at the pace of real time. Called on the module's thread; results are 0
// for success and -1 for a refusal. Destruction stops a device that is running.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/device/block_ticker.h"

namespace rtmedia {

class AudioDeviceBuffer;

class VirtualAudioDevice {
 public:
  virtual ~VirtualAudioDevice() = default;

  void Init() { initialized_ = true; }
  bool Initialized() const { return initialized_; }

  // Pins the buffer's format for this direction to the device's.
  void AttachAudioBuffer(AudioDeviceBuffer* buffer);
  void Terminate();

 protected:
  VirtualAudioDevice(const char* name, const char* direction, int sample_rate, int channels);

  bool running() const { return ticker_.has_value(); }
  size_t frames_per_block() const;
  int32_t InitDirection();
  int32_t Stop();

  const uint32_t sample_rate_;
  const size_t channels_;
  AudioDeviceBuffer* buffer_ = nullptr;
  bool direction_initialized_ = false;
  std::optional<BlockTicker> ticker_;

 private:
  // Tells the buffer the device's format for this direction.
  virtual void AnnounceFormat() = 0;
  // Keeps the buffer from taking that format from anyone else.
  virtual void PinFormat() = 0;

  const char* const direction_;  // "playout" or "recording", for the log.
  bool initialized_ = false;
};

// Pulls playout and discards it.
class VirtualAudioPlayer : public VirtualAudioDevice {
 public:
  VirtualAudioPlayer(int sample_rate, int channels)
      : VirtualAudioDevice("VirtualAudioPlayer", "playout", sample_rate, channels) {}

  int32_t InitPlayout() { return InitDirection(); }
  bool PlayoutIsInitialized() const { return direction_initialized_; }
  int32_t StartPlayout();
  int32_t StopPlayout() { return Stop(); }
  bool Playing() const { return running(); }

 private:
  void AnnounceFormat() override;
  void PinFormat() override;
};

// Records silence.
class VirtualAudioRecorder : public VirtualAudioDevice {
 public:
  VirtualAudioRecorder(int sample_rate, int channels)
      : VirtualAudioDevice("VirtualAudioRecorder", "recording", sample_rate, channels) {}

  int32_t InitRecording() { return InitDirection(); }
  bool RecordingIsInitialized() const { return direction_initialized_; }
  int32_t StartRecording();
  int32_t StopRecording() { return Stop(); }
  bool Recording() const { return running(); }

 private:
  void AnnounceFormat() override;
  void PinFormat() override;
};

}  // namespace rtmedia
