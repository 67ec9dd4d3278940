/*
 * Derives the preferred sample rate and buffer duration from the machine, takes snapshots of the
 * live session, and stores the media and user configurations for the whole process. Both stored
 * values sit behind one mutex, and the getters hand out copies, so changing a returned
 * configuration has no effect until it goes back through a setter.
 */
#include "audio/device/session/rt_audio_session_configuration.h"

#include <mutex>

#include "audio/device/session/rt_audio_session.h"
#include "base/device_model.h"
#include "base/system_wrappers.h"
#include "media/audio_engine_defaults.h"

namespace rtmedia {
namespace {

struct SharedConfigurations {
  std::mutex mutex;
  RtAudioSessionConfiguration media;
  RtAudioSessionConfiguration user;
};

// Built on first use and never deleted, so a thread still running while static objects are
// destroyed finds the mutex and both values intact.
SharedConfigurations& Shared() {
  static auto* const shared = new SharedConfigurations;
  return *shared;
}

}  // namespace

bool RtAudioSessionConfiguration::IsLowPerformanceDevice() {
  const int type = rtc::RTCDevice::deviceType();
  return CpuInfo::DetectNumberOfCores() < 2 || type == rtc::RTCDevice::kIphone4S ||
         type == rtc::RTCDevice::kIphone6SPlus;
}

int32_t RtAudioSessionConfiguration::GetPreferredSampleRate() {
  return IsLowPerformanceDevice() ? 16000 : 48000;
}

double RtAudioSessionConfiguration::GetPreferredIoBufferDuration() {
  // With the 16000 Hz of the same machines, 0.06 s comes to 960 frames.
  return IsLowPerformanceDevice() ? 0.06 : AudioEngineDefaults::Instance().IoBufferSeconds();
}

RtAudioSessionConfiguration RtAudioSessionConfiguration::currentConfiguration() {
  const auto session = RtAudioSession::sharedInstance();
  return {.category = session->category(),
          .categoryOptions = session->categoryOptions(),
          .mode = session->mode(),
          .sampleRate = session->sampleRate(),
          .ioBufferDuration = session->IOBufferDuration(),
          .inputNumberOfChannels = session->inputNumberOfChannels(),
          .outputNumberOfChannels = session->outputNumberOfChannels()};
}

RtAudioSessionConfiguration RtAudioSessionConfiguration::mediaConfiguration() {
  std::lock_guard lock(Shared().mutex);
  return Shared().media;
}

void RtAudioSessionConfiguration::setMediaConfiguration(
    const std::optional<RtAudioSessionConfiguration>& configuration) {
  std::lock_guard lock(Shared().mutex);
  // An empty optional stores a freshly built configuration, whose member initializers compute the
  // preferred rate and duration again.
  Shared().media = configuration.value_or(RtAudioSessionConfiguration());
}

void RtAudioSessionConfiguration::editMediaConfiguration(
    const std::function<void(RtAudioSessionConfiguration&)>& edit) {
  // Held while `edit` runs, which makes the read and the write one step. The mutex is not
  // recursive, so `edit` must not call the other accessors of the stored configurations.
  std::lock_guard lock(Shared().mutex);
  edit(Shared().media);
}

RtAudioSessionConfiguration RtAudioSessionConfiguration::userConfiguration() {
  std::lock_guard lock(Shared().mutex);
  return Shared().user;
}

void RtAudioSessionConfiguration::setUserConfiguration(
    const std::optional<RtAudioSessionConfiguration>& configuration) {
  std::lock_guard lock(Shared().mutex);
  Shared().user = configuration.value_or(RtAudioSessionConfiguration());
}

}  // namespace rtmedia
