/*
 * Turns routes and port types into text.
 */
#include "platform/sound/audio_route.h"

namespace platform {
namespace {

// Gives `BuiltInMic "Front"` for one port and puts a comma between several; an empty list gives an
// empty string. Names are copied as they are, without escaping quotes.
std::string ListPorts(const std::vector<AudioPort>& ports) {
  std::string text;
  for (const AudioPort& port : ports) {
    if (!text.empty()) text += ", ";
    text.append(ToString(port.type)).append(" \"").append(port.name).append("\"");
  }
  return text;
}

}  // namespace

const char* ToString(AudioPortType type) {
  switch (type) {
    case AudioPortType::kBuiltInMic:
      return "BuiltInMic";
    case AudioPortType::kHeadsetMic:
      return "HeadsetMic";
    case AudioPortType::kBuiltInSpeaker:
      return "BuiltInSpeaker";
    case AudioPortType::kBuiltInReceiver:
      return "BuiltInReceiver";
    case AudioPortType::kHeadphones:
      return "Headphones";
    case AudioPortType::kBluetoothA2dp:
      return "BluetoothA2DP";
    case AudioPortType::kBluetoothHfp:
      return "BluetoothHFP";
    case AudioPortType::kBluetoothLe:
      return "BluetoothLE";
    case AudioPortType::kUsbAudio:
      return "USBAudio";
    case AudioPortType::kOther:
      // Leaves the switch to reach the return below it, which also serves a number outside the
      // enumeration.
      break;
  }
  return "Other";
}

// A route with that one input and no outputs reads `inputs = [BuiltInMic "Front"], outputs = []`.
std::string ToString(const AudioRoute& route) {
  return "inputs = [" + ListPorts(route.inputs) + "], outputs = [" + ListPorts(route.outputs) + "]";
}

}  // namespace platform
