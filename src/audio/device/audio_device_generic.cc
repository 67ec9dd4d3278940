/*
 * Keeps the pointer to the event listener, and provides the two fallbacks that log an operation by
 * name and hand back the result their caller chose: one logs a warning, the other an error.
 */
#include "audio/device/audio_device_generic.h"

#include "audio/device/device_log.h"

namespace rtmedia {

void AudioDeviceGeneric::SetAudioDeviceEventListener(IAudioDeviceEventListener* listener) {
  MODULE_LOG(LS_INFO) << "AudioDeviceEventListener: " << listener;
  event_listener_ = listener;
}

int16_t AudioDeviceGeneric::NotImplemented(const char* operation, int16_t result) {
  NEXO_LOG(LS_WARNING) << operation << ": Not implemented";
  return result;
}

int32_t AudioDeviceGeneric::NotSupported(const char* operation, int32_t result) const {
  MODULE_LOG_AS(LS_ERROR, operation) << "Not supported on this platform";
  return result;
}

}  // namespace rtmedia
