/*
 * Passes session events on to a single observer. The overrides go through Forward, which holds the
 * mutex during the observer's call and drops the event once Detach has cleared the pointer. A
 * route change is first reduced to one route type, and its reason then picks the observer
 * function. The resume flag and the volume are not passed on.
 */
#include "audio/device/session/rt_audio_session_delegate_adapter.h"

namespace rtmedia {

using platform::AudioPort;
using platform::AudioPortType;
using platform::RouteChangeReason;

void RtAudioSessionDelegateAdapter::Detach() {
  // Forward holds this mutex while the observer runs, so calling Detach from inside an observer
  // function would deadlock.
  std::lock_guard lock(mutex_);
  observer_ = nullptr;
}

// In each direction the last port of a known kind decides.
AudioRouteType RtAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(
    const platform::AudioRoute& route) {
  AudioPort input;
  // Order matters: a headset microphone followed by the built-in one leaves the built-in one, and
  // headphones then count as kAudioRouteHeadphones rather than a wired headset.
  for (const AudioPort& port : route.inputs) {
    if (port.IsBluetooth() || port.type == AudioPortType::kBuiltInMic ||
        port.type == AudioPortType::kHeadsetMic) {
      input = port;
    }
  }
  AudioRouteType type = kAudioRouteUnknown;
  // A Bluetooth port followed by the built-in speaker gives kAudioRouteSpeaker. With no output of
  // these kinds the type stays unknown.
  for (const AudioPort& port : route.outputs) {
    if (port.IsBluetooth()) {
      type = input.IsBluetooth() ? kAudioRouteBluetoothHeadset : kAudioRouteBluetoothOutput;
    } else if (port.type == AudioPortType::kHeadphones) {
      type = input.type == AudioPortType::kHeadsetMic ? kAudioRouteWiredHeadset
                                                      : kAudioRouteHeadphones;
    } else if (port.type == AudioPortType::kBuiltInReceiver) {
      type = kAudioRouteReceiver;
    } else if (port.type == AudioPortType::kBuiltInSpeaker) {
      type = kAudioRouteSpeaker;
    }
  }
  return type;
}

void RtAudioSessionDelegateAdapter::audioSessionDidBeginInterruption(RtAudioSession&) {
  Forward(&AudioSessionObserver::OnInterruptionBegin);
}

void RtAudioSessionDelegateAdapter::audioSessionDidEndInterruption(RtAudioSession&, bool) {
  Forward(&AudioSessionObserver::OnInterruptionEnd);
}

void RtAudioSessionDelegateAdapter::audioSessionDidChangeRoute(
    RtAudioSession&, RouteChangeReason reason, const platform::AudioRoute& current_route) {
  const AudioRouteType type = GetRouteTypeFromRouteDescription(current_route);
  // There is no default, so compilers that check enum switches can point out a reason added later.
  // A value outside the list forwards nothing.
  switch (reason) {
    case RouteChangeReason::kUnknown:
    case RouteChangeReason::kCategoryChange:
    case RouteChangeReason::kOverride:
    case RouteChangeReason::kWakeFromSleep:
    case RouteChangeReason::kNoSuitableRouteForCategory:
      return Forward(&AudioSessionObserver::OnValidRouteChange, type);
    case RouteChangeReason::kNewDeviceAvailable:
    case RouteChangeReason::kOldDeviceUnavailable:
      return Forward(&AudioSessionObserver::OnDeviceChange, type);
    case RouteChangeReason::kRouteConfigurationChange:
      return Forward(&AudioSessionObserver::OnRouteConfigurationChange, type);
  }
}

void RtAudioSessionDelegateAdapter::audioSessionMediaServerReset(RtAudioSession&) {
  Forward(&AudioSessionObserver::OnMediaServerReset);
}

void RtAudioSessionDelegateAdapter::audioSessionDidChangeCanPlayOrRecord(RtAudioSession&,
                                                                         bool can) {
  Forward(&AudioSessionObserver::OnCanPlayOrRecordChange, can);
}

void RtAudioSessionDelegateAdapter::audioSessionDidChangeOutputVolume(RtAudioSession&, float) {
  Forward(&AudioSessionObserver::OnChangedOutputVolume);
}

}  // namespace rtmedia
