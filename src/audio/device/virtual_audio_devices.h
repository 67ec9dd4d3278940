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
  void Init() { initialized_ = true; }
  bool Initialized() const { return initialized_; }

 protected:
  VirtualAudioDevice(const char* name, int sample_rate, int channels);

  bool running() const { return ticker_.has_value(); }
  size_t frames_per_block() const;
  void Stop(const char* direction);

  const uint32_t sample_rate_;
  const size_t channels_;
  AudioDeviceBuffer* buffer_ = nullptr;
  bool initialized_ = false;
  bool direction_initialized_ = false;
  std::optional<BlockTicker> ticker_;
};

// Pulls playout and discards it.
class VirtualAudioPlayer : public VirtualAudioDevice {
 public:
  VirtualAudioPlayer(int sample_rate, int channels)
      : VirtualAudioDevice("VirtualAudioPlayer", sample_rate, channels) {}

  // Pins the buffer's playout format to the player's.
  void AttachAudioBuffer(AudioDeviceBuffer* buffer);
  void Terminate();

  int32_t InitPlayout();
  bool PlayoutIsInitialized() const { return direction_initialized_; }
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Playing() const { return running(); }

 private:
  void AnnounceFormat();
};

// Records silence.
class VirtualAudioRecorder : public VirtualAudioDevice {
 public:
  VirtualAudioRecorder(int sample_rate, int channels)
      : VirtualAudioDevice("VirtualAudioRecorder", sample_rate, channels) {}

  // Pins the buffer's recording format to the recorder's.
  void AttachAudioBuffer(AudioDeviceBuffer* buffer);
  void Terminate();

  int32_t InitRecording();
  bool RecordingIsInitialized() const { return direction_initialized_; }
  int32_t StartRecording();
  int32_t StopRecording();
  bool Recording() const { return running(); }

 private:
  void AnnounceFormat();
};

}  // namespace rtmedia
