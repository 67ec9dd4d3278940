// Small types that the module, its buffer and its devices share.

#pragma once

#include <cstddef>
#include <cstdint>

#include "media/audio_block.h"

namespace rtmedia {

using avbase::kAudioBlockMs;
using avbase::kAudioBlocksPerSecond;

// The stream of one direction, in 16-bit samples.
struct AudioParameters {
  bool IsComplete() const { return sample_rate > 0 && channels > 0 && frames_per_buffer > 0; }
  size_t samples_per_buffer() const { return channels * frames_per_buffer; }

  int32_t sample_rate = 0;
  size_t channels = 0;
  size_t frames_per_buffer = 0;  // Of the I/O unit; 0 until the session is active.
  size_t frames_per_10ms_buffer = 0;
};

// What the module, the buffer and the device report to the monitor.
enum class AudioDeviceEvent : int32_t {
  kInitCost = 0,
  kNoRecordingDevice = 1,
  kInitRecording = 2,
  kStartRecording = 3,
  kStopRecording = 4,
  kResetRecording = 5,
  kFirstRecordedBlock = 6,
  kRecordingReserved = 7,
  kNoPlayoutDevice = 8,
  kInitPlayout = 9,
  kStartPlayout = 10,
  kStopPlayout = 11,
  kResetPlayout = 12,
  kFirstPlayoutBlock = 13,
  kPlayoutReserved = 14,
  kRecordingDeviceChanged = 15,
  kPlayoutDeviceChanged = 16,
  kRecordAnomaly = 17,
  kPlayoutAnomaly = 18,
  kInterruptionBegan = 19,
  kInterruptionEnded = 20,
};

// Which of the system's volumes governs playout. It decides the scene of the audio session.
enum class DeviceVolumeType : int32_t { kAutomatic = 0, kMedia = 1, kCall = 2 };

enum class DefaultDeviceType : int32_t { kCommunication, kGeneral };
enum class ChannelType : int32_t { kLeft = 0, kRight = 1, kBoth = 2 };
enum class PlayoutBufferType : int32_t { kFixed = 0, kAdaptive = 1 };

}  // namespace rtmedia
