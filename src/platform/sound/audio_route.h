/*
 * Plain values that describe the ports sound passes through and why they changed; they can be
 * copied and compared freely.
 */
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class AudioPortType {
  kOther,
  kBuiltInMic,
  kHeadsetMic,
  kBuiltInSpeaker,
  kBuiltInReceiver,
  kHeadphones,
  kBluetoothA2dp,
  kBluetoothHfp,
  kBluetoothLe,
  kUsbAudio,
};

struct AudioPort {
  bool IsBluetooth() const {
    return type == AudioPortType::kBluetoothA2dp || type == AudioPortType::kBluetoothHfp ||
           type == AudioPortType::kBluetoothLe;
  }

  // Compares type and name, so two headsets of one type but different names differ.
  bool operator==(const AudioPort&) const = default;

  AudioPortType type = AudioPortType::kOther;
  std::string name;
};

// Where sound comes from and where it goes.
struct AudioRoute {
  // The order of the ports counts as well.
  bool operator==(const AudioRoute&) const = default;

  std::vector<AudioPort> inputs;
  std::vector<AudioPort> outputs;
};

// The numbers are fixed and have a gap at 5, so a number cannot be taken for a reason by range
// alone.
enum class RouteChangeReason {
  kUnknown = 0,
  kNewDeviceAvailable = 1,
  kOldDeviceUnavailable = 2,
  kCategoryChange = 3,
  kOverride = 4,
  kWakeFromSleep = 6,
  kNoSuitableRouteForCategory = 7,
  kRouteConfigurationChange = 8,
};

const char* ToString(AudioPortType type);
std::string ToString(const AudioRoute& route);

}  // namespace platform
