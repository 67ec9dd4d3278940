// How RtAudioSession answers the platform's events. All of it runs on the thread that causes them.

#include <cinttypes>

#include "audio/device/device_log.h"
#include "audio/device/device_properties.h"
#include "audio/device/session/rt_audio_session.h"

namespace rtmedia {
namespace {

using platform::RouteChangeReason;

// Empty for a reason that has no name.
std::string Describe(RouteChangeReason reason, const RtAudioSession& session) {
  switch (reason) {
    case RouteChangeReason::kUnknown:
      return "ReasonUnknown";
    case RouteChangeReason::kNewDeviceAvailable:
      return "NewDeviceAvailable";
    case RouteChangeReason::kOldDeviceUnavailable:
      return "OldDeviceUnavailable";
    case RouteChangeReason::kCategoryChange:
      // Reads the session at the time of the call, so the text shows the values after the change.
      return rtc::StringPrintf("CategoryChange to :%s options:%" PRIu64 " mode:%s",
                               ToString(session.category()), session.categoryOptions(),
                               ToString(session.mode()));
    case RouteChangeReason::kOverride:
      return "Override";
    case RouteChangeReason::kWakeFromSleep:
      return "WakeFromSleep";
    case RouteChangeReason::kNoSuitableRouteForCategory:
      return "NoSuitableRouteForCategory";
    case RouteChangeReason::kRouteConfigurationChange:
      return "RouteConfigurationChange";
  }
  return {};
}

}  // namespace

void RtAudioSession::OnInterruption(bool began, bool should_resume) {
  if (began) {
    DEVICE_LOGF(LS_INFO, "Audio session interruption began.");
    beginInterruption();
  } else {
    DEVICE_LOGF(LS_INFO, "Audio session interruption ended.");
    endInterruption(should_resume);
  }
}

// Handled like an interruption. The hint carries no advice on resuming, so its end is reported as
// one to resume from.
void RtAudioSession::OnSecondaryAudioHint(bool began) {
  if (began) {
    DEVICE_LOGF(LS_INFO, "Another application's primary audio has started.");
    beginInterruption();
  } else {
    DEVICE_LOGF(LS_INFO, "Another application's primary audio has stopped.");
    endInterruption(/*should_resume=*/true);
  }
}

// Both flags change before the delegates are called, so a delegate that asks finds the session
// inactive and interrupted.
void RtAudioSession::beginInterruption() {
  setIsActive(false);
  setIsInterrupted(true);
  notify(&RtAudioSessionDelegate::audioSessionDidBeginInterruption);
  // Set after the delegates have run, whereas endInterruption clears it before calling them.
  kMicInterrupted.Set(true);
}

// The session is brought back before the delegates hear of the end, so they can use it if the
// activation succeeded. `should_resume` is merely handed on to them and does not influence that
// activation.
void RtAudioSession::endInterruption(bool should_resume) {
  setIsInterrupted(false);
  updateAudioSessionAfterEvent();
  kMicInterrupted.Set(false);
  notify(&RtAudioSessionDelegate::audioSessionDidEndInterruption, should_resume);
}

void RtAudioSession::OnRouteChange(RouteChangeReason reason, const platform::AudioRoute& previous) {
  DEVICE_LOGF(LS_INFO, "Audio route changed:");
  if (const std::string name = Describe(reason, *this); !name.empty()) {
    DEVICE_LOGF(LS_INFO, "Audio route changed: %s", name.c_str());
  }
  // Read once, so that the log and the delegates get the same route.
  const platform::AudioRoute current = currentRoute();
  DEVICE_LOGF(LS_INFO, "Previous route: %s\nCurrent route:%s", ToString(previous).c_str(),
              ToString(current).c_str());
  notify(&RtAudioSessionDelegate::audioSessionDidChangeRoute, reason, current);
}

// Like the reset below, this applies the outstanding activations first, so the delegates see the
// outcome of that attempt.
void RtAudioSession::OnMediaServicesLost() {
  DEVICE_LOGF(LS_INFO, "Media services were lost.");
  updateAudioSessionAfterEvent();
  notify(&RtAudioSessionDelegate::audioSessionMediaServerTerminated);
}

void RtAudioSession::OnMediaServicesReset() {
  DEVICE_LOGF(LS_INFO, "Media services were reset.");
  updateAudioSessionAfterEvent();
  notify(&RtAudioSessionDelegate::audioSessionMediaServerReset);
}

void RtAudioSession::OnOutputVolumeChange(float volume) {
  DEVICE_LOGF(LS_INFO, "OutputVolumeDidChange to %f", volume);
  notify(&RtAudioSessionDelegate::audioSessionDidChangeOutputVolume, volume);
}

// The end of an interruption is not always announced, so a return to the foreground counts as one.
void RtAudioSession::handleApplicationDidBecomeActive() {
  // Kept for the log and the test below, since the flag is cleared in between.
  const bool was_interrupted = isInterrupted();
  DEVICE_LOGF(LS_INFO,
              "Application became active after an interruption. Treating as interruption  end. "
              "isInterrupted changed from %d to 0.",
              was_interrupted);
  if (was_interrupted) {
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
  }
  // Sent even when no interruption was recorded, so delegates must cope with an end that had no
  // beginning.
  notify(&RtAudioSessionDelegate::audioSessionDidEndInterruption, /*should_resume_session=*/true);
}

// Brings the platform's session back to what the outstanding activations ask for.
void RtAudioSession::updateAudioSessionAfterEvent() {
  // Two outstanding activations ask for an active session, just as one does; zero asks for an
  // inactive one. The count itself is only read here.
  const bool active = activationCount() > 0;
  // The flag follows the platform's answer. After a failure it keeps its old value, which is false
  // if beginInterruption has just cleared it.
  if (const Status status = session_.SetActive(active); status.ok()) {
    setIsActive(active);
  } else {
    DEVICE_LOGF(LS_ERROR, "Failed to set session active to %d. Error:%s", active,
                status.description.c_str());
  }
}

}  // namespace rtmedia
