// AudioDeviceIOS: the ports in use, the loudspeaker and the output volume.

#include <chrono>
#include <utility>

#include "audio/device/device_log.h"
#include "audio/device/device_properties.h"
#include "audio/device/platform_audio_device.h"
#include "audio/device/session/rt_audio_session.h"
#include "platform/main_queue.h"

namespace rtmedia {
namespace {

using platform::AudioPort;
using platform::AudioPortType;

// The values of the two port-type properties.
enum PortNumber : int {
  kBuiltInMicPort = 0,
  kBluetoothPort = 1,
  kUsbPort = 2,
  kWiredPort = 3,
  kReceiverPort = 4,
  kSpeakerPort = 5,
};

// A configured volume is a whole number of steps: with ten steps of 0.1, a setting of 3 stands for
// an output volume of 0.3.
constexpr float kVolumeStep = 0.1f;
constexpr int kVolumeSteps = 10;
constexpr std::chrono::milliseconds kVolumeChangeDelay{10};

std::optional<PortNumber> NumberOf(const AudioPort& port) {
  // Asked before the switch, so a Bluetooth port gets 1 whatever its type is.
  if (port.IsBluetooth()) return kBluetoothPort;
  switch (port.type) {
    case AudioPortType::kBuiltInMic:
      return kBuiltInMicPort;
    case AudioPortType::kUsbAudio:
      return kUsbPort;
    case AudioPortType::kHeadsetMic:
    // Both ends of a wired headset share the number 3: its microphone turns up among the inputs,
    // its headphones among the outputs.
    case AudioPortType::kHeadphones:
      return kWiredPort;
    case AudioPortType::kBuiltInReceiver:
      return kReceiverPort;
    case AudioPortType::kBuiltInSpeaker:
      return kSpeakerPort;
    default:
      return std::nullopt;
  }
}

// The machine's own microphone and loudspeaker are, here, the sound devices the pusher was given:
// an ALSA device, a file, the tone, silence.
bool IsOwnPort(const AudioPort& port) {
  return port.type == AudioPortType::kBuiltInMic || port.type == AudioPortType::kBuiltInSpeaker ||
         port.type == AudioPortType::kBuiltInReceiver;
}

// Publishes the last of `ports`. One of an unknown kind has the number of the one before it.
void PublishPort(const std::vector<AudioPort>& ports, bool is_microphone,
                 const std::string& device) {
  // An empty list publishes these starting values, 0 and an empty name.
  int number = 0;
  std::string name;
  for (const AudioPort& port : ports) {
    if (const auto known = NumberOf(port)) number = *known;
    const bool own = IsOwnPort(port);
    // An own port goes by the name of the configured device, an external one by the name the route
    // gives it.
    name = own ? device : port.name;
    DEVICE_LOGF(LS_INFO, "CurrentPort type:%d, %s, %s, isMicrophone: %d", number,
                own ? (is_microphone ? "sound input" : "sound output") : ToString(port.type),
                name.c_str(), is_microphone);
  }
  (is_microphone ? kMicPortType : kSpeakerPortType).Set(number);
  (is_microphone ? kMicPortName : kSpeakerPortName).Set(name);
}

// There is no choice between loudspeaker and receiver while sound goes to an external device.
bool CanChangeSpeakerStats() {
  for (const AudioPort& port : RtAudioSession::sharedInstance()->currentRoute().outputs) {
    if (port.IsBluetooth() || port.type == AudioPortType::kUsbAudio ||
        port.type == AudioPortType::kHeadphones) {
      DEVICE_LOGF(LS_INFO, "CanChangeSpeakerStats type:%s, %s, ret=1 ", ToString(port.type),
                  port.name.c_str());
      // One external output is enough to decide. A route without outputs falls through to true.
      return false;
    }
  }
  return true;
}

}  // namespace

void AudioDeviceIOS::UpdateAudioSessionPortInfo() const {
  // The route is read once, so that input and output are published from the same state.
  const platform::AudioRoute route = RtAudioSession::sharedInstance()->currentRoute();
  PublishPort(route.inputs, /*is_microphone=*/true, config_.devices.input);
  PublishPort(route.outputs, /*is_microphone=*/false, config_.devices.output);
}

bool AudioDeviceIOS::IsWiredHeadsetHighQuality() const {
  // Reads the number that `PublishPort` stored, not the route, so the answer is as old as the last
  // `UpdateAudioSessionPortInfo`.
  return config_.enable_high_quality_with_wired_headset && kSpeakerPortType.Get() == kWiredPort;
}

// Brings the session in line with the remembered choice in `loudspeaker_on_`. While an external
// device plays, nothing is done and the choice stays as it is, to be applied by a later call.
void AudioDeviceIOS::UpdateSpeakerStats() {
  if (!CanChangeSpeakerStats()) return;
  bool current = false;
  GetLoudspeakerStatus(current);
  DEVICE_LOGF(LS_INFO, "UpdateSpeakerStats target:%d current:%d,", loudspeaker_on_, current);
  if (current != loudspeaker_on_) SetLoudspeakerStatus(loudspeaker_on_);
}

int32_t AudioDeviceIOS::SetLoudspeakerStatus(bool enable) {
  DEVICE_TRACE() << "SetLoudspeakerStatus(" << enable << ")";
  // Stored before the session is asked and kept even if it refuses, so that `UpdateSpeakerStats`
  // can try again.
  loudspeaker_on_ = enable;
  // `Locked` is a temporary: the configuration lock is held for this one statement and is free
  // again before the logging below.
  const bool accepted = RtAudioSession::Locked()->enableSpeaker(enable);
  if (enable) {
    DEVICE_LOGF(LS_INFO,
                "[audio]:when handle data source was changed, we will reinit the corvyn aec.");
  }
  return accepted ? 0 : -1;
}

int32_t AudioDeviceIOS::GetLoudspeakerStatus(bool& enabled) const {
  DEVICE_TRACE() << "GetLoudspeakerStatus";
  return Answer(enabled, RtAudioSession::sharedInstance()->isSpeakerEnabled());
}

int32_t AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  DEVICE_TRACE() << "SetDefaultAudioRouteToSpeakerphone - " << enable;
  loudspeaker_on_ = enable;  // The next `UpdateSpeakerStats` applies it.
  return 0;
}

int32_t AudioDeviceIOS::EnableSpeakerphone(bool enable) {
  // With an external output this reports success without changing anything, `loudspeaker_on_`
  // included.
  return CanChangeSpeakerStats() ? SetLoudspeakerStatus(enable) : 0;
}

int32_t AudioDeviceIOS::ResetSpeakerphone(bool enable) {
  if (!CanChangeSpeakerStats()) return 0;
  // Unlike `SetLoudspeakerStatus`, this goes through `resetSpeaker`, which sets the default, and
  // leaves `loudspeaker_on_` alone.
  return RtAudioSession::Locked()->resetSpeaker(enable) ? 0 : -1;
}

int32_t AudioDeviceIOS::SetAudioSessionOperationRestriction(int32_t restriction) {
  DEVICE_TRACE() << "SetAudioSessionOperationRestriction - " << restriction;
  // The value is a set of bits, and a negative one would carry unintended ones: -1 has every bit
  // set and would turn on all restrictions at once.
  if (restriction < 0) {
    NEXO_LOG(LS_ERROR) << "SetAudioSessionOperationRestriction: restriction beyond boundary";
    return -1;
  }
  return RtAudioSession::sharedInstance()->setAudioSessionOperationRestriction(restriction);
}

int32_t AudioDeviceIOS::SetDeviceVolumeType(DeviceVolumeType type) {
  DEVICE_TRACE() << "SetDeviceVolumeType - " << static_cast<int>(type);
  // `exchange` stores the new type and yields the old one, so recording is reset only on a real
  // change, and by then the new type is already in place.
  return std::exchange(device_volume_type_, type) == type ? 0 : ResetRecording();
}

// Raises a volume that is too low: once to the configured least, and after that, if calibration is
// on, whenever it falls below one step.
void AudioDeviceIOS::UpdateMediaVolume() {
  // Done ahead of all tests, so the first call uses up the single chance even when the volume is
  // high enough or voice chat is on.
  const bool is_first = !std::exchange(media_volume_applied_, true);
  const auto session = RtAudioSession::sharedInstance();
  const float volume = session->outputVolume();
  int steps = config_.min_volume_threshold;
  // With a threshold of 3, a first call at volume 0.2 finds 0.2 < 0.3 and raises it to 0.3. A
  // threshold outside 1 to 10 switches this part off.
  const bool below_least = is_first && steps >= 1 && steps <= kVolumeSteps &&
                           session->mode() != platform::AudioMode::kVoiceChat &&
                           volume < static_cast<float>(steps) * kVolumeStep;
  if (!below_least) {
    if (!config_.enable_volume_calibration || volume >= kVolumeStep) return;
    // Calibration lifts the volume to a single step: 0.05 becomes 0.1, whatever the threshold.
    steps = 1;
  }
  DEVICE_LOGF(LS_INFO, "Update media volume to: %d", steps);
  // The change runs later on the main queue, after this method has returned, hence `steps` is
  // captured by value.
  platform::PostToMainQueue(
      [steps] {
        platform::AudioSession::Shared().SetOutputVolume(static_cast<float>(steps) * kVolumeStep);
      },
      kVolumeChangeDelay);
}

}  // namespace rtmedia
