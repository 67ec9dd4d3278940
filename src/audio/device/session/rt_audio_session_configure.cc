// How RtAudioSession applies configurations and switches the loudspeaker.

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "audio/device/device_log.h"
#include "audio/device/session/rt_audio_session.h"

namespace rtmedia {
namespace {

using platform::AudioCategory;
using platform::AudioMode;
using Status = RtAudioSession::Status;

// Whether a step succeeded. If not, it becomes the `result` and is logged after `failure`.
bool Check(Status step, const char* failure, Status& result) {
  // Success leaves `result` alone. After a run of steps it therefore holds the last failure, or is
  // still ok if none failed.
  if (step.ok()) return true;
  DEVICE_LOGF(LS_ERROR, "%s: %s", failure, step.description.c_str());
  // The log line above still reads the description, so the move has to follow it.
  result = std::move(step);
  return false;
}

}  // namespace

// The caller must hold the session's lock. A failed step does not stop the later ones; the last
// failure is what comes back. Without `active` the activation stays as it is. Channels come last
// because this very call may be what makes the session active.
Status RtAudioSession::setConfiguration(const Configuration& requested,
                                        std::optional<bool> active) {
  if (!isLocked()) return lockError();
  // Filtered once, so that the steps below work towards the same target even if the restriction
  // changes meanwhile.
  const Configuration wanted = filterAudioSessionConfiguration(requested);
  Status result;
  applyCategoryAndMode(wanted, result);
  applyRateAndBuffer(wanted, result);
  if (active) {
    Check(setActive(*active), *active ? "Failed to setActive to 1" : "Failed to setActive to 0",
          result);
  }
  // Only an active session has a route whose channels can be chosen.
  if (isActive() && (mode() == AudioMode::kVoiceChat || mode() == AudioMode::kDefault)) {
    applyChannels(wanted, result);
  }
  return result;
}

// In these conditions the comparison stands before the setter, so a value that already matches
// costs neither a call nor a log line. If the first setCategory fails and the options still
// differ, the last block tries the same call again after the mode.
void RtAudioSession::applyCategoryAndMode(const Configuration& wanted, Status& result) {
  if ((category() != wanted.category || categoryOptions() != wanted.categoryOptions) &&
      Check(setCategory(wanted.category, wanted.categoryOptions), "Failed to set category",
            result)) {
    DEVICE_LOGF(LS_INFO, "Set category to: %s", ToString(wanted.category));
  }
  if (mode() != wanted.mode && Check(setMode(wanted.mode), "Failed to set mode", result)) {
    DEVICE_LOGF(LS_INFO, "Set mode to: %s", ToString(wanted.mode));
  }
  // A change of mode can alter the options.
  if (categoryOptions() != wanted.categoryOptions &&
      Check(setCategory(wanted.category, wanted.categoryOptions), "Failed to set category options",
            result)) {
    DEVICE_LOGF(LS_INFO, "Set category options to: %" PRIu64, wanted.categoryOptions);
  }
}

// Compares the preferred values, not those the session runs at. The platform may settle on another
// rate, which configureMediaSession checks for afterwards.
void RtAudioSession::applyRateAndBuffer(const Configuration& wanted, Status& result) {
  if (preferredSampleRate() != wanted.sampleRate &&
      Check(setPreferredSampleRate(wanted.sampleRate), "Failed to set preferred sample rate",
            result)) {
    DEVICE_LOGF(LS_INFO, "Set preferred sample rate to: %.2f", wanted.sampleRate);
  }
  if (preferredIOBufferDuration() != wanted.ioBufferDuration &&
      Check(setPreferredIOBufferDuration(wanted.ioBufferDuration),
            "Failed to set preferred IO buffer duration", result)) {
    DEVICE_LOGF(LS_INFO, "Set preferred IO buffer duration to: %f", wanted.ioBufferDuration);
  }
}

void RtAudioSession::applyChannels(const Configuration& wanted, Status& result) {
  // The floor of 1 keeps a maximum reported as 0 from turning the request into 0 channels: with 2
  // wanted and a maximum of 0, `input` is 1.
  const int64_t max_input = std::max<int64_t>(maximumInputNumberOfChannels(), 1);
  const int64_t input = std::min(wanted.inputNumberOfChannels, max_input);
  if (inputNumberOfChannels() != input) {
    // Written out instead of using Check because the message also carries the maximum.
    if (Status status = setPreferredInputNumberOfChannels(input); status.ok()) {
      DEVICE_LOGF(LS_INFO, "Set input number of channels to: %" PRId64, input);
    } else {
      DEVICE_LOGF(LS_ERROR,
                  "Failed to set preferred input number of channels: %s maxInputChannels: %" PRId64,
                  status.description.c_str(), max_input);
      result = std::move(status);
    }
  }
  // Output is not clamped as input is; the wanted count goes to the setter unchanged.
  const int64_t output = wanted.outputNumberOfChannels;
  if (outputNumberOfChannels() != output &&
      Check(setPreferredOutputNumberOfChannels(output),
            "Failed to set preferred output number of channels", result)) {
    DEVICE_LOGF(LS_INFO, "Set output number of channels to: %" PRId64, output);
  }
}

RtAudioSessionConfiguration RtAudioSession::filterAudioSessionConfiguration(
    const Configuration& requested) const {
  DEVICE_LOGF(LS_INFO, "Current ZorvAudioSessionOperationRestrictionRestriction : %d",
              audioSessionRestriction());
  // Handing back the session's own values means that the comparisons of category, options and mode
  // find nothing to change.
  if (isRestricted(kRestrictAll)) return Configuration::currentConfiguration();
  Configuration allowed = requested;
  // Here the session keeps its options and mode, while the rate, buffer duration and channel
  // counts pass through as requested.
  if (isRestricted(kRestrictConfigureSession)) {
    allowed.categoryOptions = categoryOptions();
    allowed.mode = mode();
  }
  if (isRestricted(kRestrictConfigureSession | kRestrictSetCategory)) allowed.category = category();
  return allowed;
}

// The narrow form of setConfiguration: it touches category and mode, and leaves rate, buffer,
// channels and activation alone. The options travel with setCategory, so they are applied only
// when the category itself differs.
Status RtAudioSession::resetConfigurationCategory(const Configuration& requested) {
  if (!isLocked()) return lockError();
  const Configuration wanted = filterAudioSessionConfiguration(requested);
  Status result;
  if (category() != wanted.category &&
      Check(setCategory(wanted.category, wanted.categoryOptions),
            "resetConfigurationCategory Failed to set category", result)) {
    DEVICE_LOGF(LS_INFO, "resetConfigurationCategory Set category to: %s",
                ToString(wanted.category));
  }
  if (mode() != wanted.mode && Check(setMode(wanted.mode), "Failed to reset mode", result)) {
    DEVICE_LOGF(LS_INFO, "reset mode to: %s", ToString(wanted.mode));
  }
  return result;
}

Status RtAudioSession::configureMediaSession() {
  if (!isLocked()) return lockError();
  // One copy serves the whole call, so an edit on another thread cannot shift the target between
  // applying it and the rate check below.
  const Configuration media = Configuration::mediaConfiguration();
  DEVICE_LOGF(LS_INFO,
              "Configuring audio session for media category:%s options:%" PRIu64 " mode:%s",
              ToString(media.category), media.categoryOptions, ToString(media.mode));
  Status result;
  // setConfiguration reports a failure of any of its steps, so even a refused preference ends the
  // call here, before the input check.
  if (!Check(setConfiguration(media, /*active=*/true), "Failed to set media audio configuration",
             result)) {
    return result;
  }
  if (result = requireInputPath(); !result.ok()) return result;

  // If 48000 was asked for and the session runs at 44100, the preference becomes 44100, in line
  // with the actual rate. A failure is logged but does not reach the caller, which is why the
  // return below ignores `result`.
  if (sampleRate() != media.sampleRate) {
    DEVICE_LOGF(LS_WARNING, "Current sample rate (%.2f) is not the preferred rate (%.2f)",
                sampleRate(), media.sampleRate);
    // The session is usable whether or not it accepts the rate it already runs at.
    Check(setPreferredSampleRate(sampleRate()), "Failed to set preferred sample rate", result);
  }
  return {};
}

// The counterpart of the activation in configureMediaSession. The outcome of setActive is not
// passed on; the error returned here concerns the lock.
Status RtAudioSession::unconfigureMediaSession() {
  if (!isLocked()) return lockError();
  DEVICE_LOGF(LS_INFO, "Unconfiguring audio session for media.");
  setActive(false);
  return {};
}

// Puts the stored category and mode back on the session without activating it. A missing input
// still deactivates it, through requireInputPath.
Status RtAudioSession::resetAudioSessionConfiguration() {
  if (!isLocked()) return lockError();
  Status result;
  if (!Check(resetConfigurationCategory(Configuration::mediaConfiguration()),
             "resetAudioSessionConfiguration Failed to set media audio configuration", result)) {
    return result;
  }
  return requireInputPath();
}

// More than a check: without an input it deactivates the session before it returns the error. That
// works only under the session's lock, which its callers have verified by then.
Status RtAudioSession::requireInputPath() {
  if (inputAvailable()) return {};
  DEVICE_LOGF(LS_ERROR, "No audio input path is available!");
  unconfigureMediaSession();
  return configurationErrorWithDescription("No input path.");
}

// Changes the stored configuration, not the session. Voice chat gives play-and-record with the
// voice chat mode, kPlayAndRecord the same category with the default mode, and kPlayback the
// playback category with the default mode. Options, rate, buffer and channels keep their stored
// values.
void RtAudioSession::updateAudioSessionConfigurationWithScene(AudioSessionScene scene) {
  Configuration::editMediaConfiguration([scene](Configuration& media) {
    media.category = scene == AudioSessionScene::kPlayback ? AudioCategory::kPlayback
                                                           : AudioCategory::kPlayAndRecord;
    media.mode =
        scene == AudioSessionScene::kVoiceChat ? AudioMode::kVoiceChat : AudioMode::kDefault;
  });
}

// The scene is stored before setConfiguration looks at the lock, so it stays stored even when the
// lock error comes back. Activation is not touched.
Status RtAudioSession::configureAudioSessionWithScene(AudioSessionScene scene) {
  updateAudioSessionConfigurationWithScene(scene);
  return setConfiguration(Configuration::mediaConfiguration());
}

// Switches by overriding the output port, so default-to-speaker is cleared whichever way `on`
// goes. A restriction skips that clearing and the category change, but the override is still
// attempted.
bool RtAudioSession::enableSpeaker(bool on) {
  DEVICE_LOGF(LS_INFO, "enableSpeaker:%d", on);
  Status result;
  if (isRestricted(kRestrictConfigureSession | kRestrictAll)) {
    DEVICE_LOGF(LS_ERROR, "Can not enableSpeaker configure session");
  } else if (const Configuration wanted = chooseDefaultSpeaker(false);
             !hasSpeakerCategory(wanted)) {
    Check(setCategory(wanted.category, wanted.categoryOptions),
          "Can not enableSpeaker categoryOptions", result);
  }
  // The override alone decides the return value; a failed category change has been logged by now.
  return Check(overrideOutputAudioPort(on ? platform::PortOverride::kSpeaker
                                          : platform::PortOverride::kNone),
               "Failed to switchSpeaker", result);
}

// Unlike enableSpeaker, this works through the default-to-speaker option and overrides no port.
// Under a restriction it changes nothing and returns false.
bool RtAudioSession::resetSpeaker(bool on) {
  if (isRestricted(kRestrictConfigureSession | kRestrictAll)) {
    DEVICE_LOGF(LS_ERROR, "Can not enableSpeaker to: %d", on);
    DEVICE_LOGF(LS_ERROR, "CurrentAudioSessionRestriction is: %d", audioSessionRestriction());
    return false;
  }
  const Configuration wanted = chooseDefaultSpeaker(on);
  if (hasSpeakerCategory(wanted)) return true;
  DEVICE_LOGF(LS_INFO, "enableSpeaker current category: %s, options :%" PRIu64 " mode:%s",
              ToString(category()), categoryOptions(), ToString(mode()));
  DEVICE_LOGF(LS_INFO, "enableSpeaker set category to: %s, options :%" PRIu64,
              ToString(wanted.category), wanted.categoryOptions);
  Status result;
  return Check(setCategory(wanted.category, wanted.categoryOptions), "Can not enableSpeaker to",
               result);
}

// Keeps the choice in the media configuration, so that applying it later does not undo it, and
// returns the category and options that the session should have now.
RtAudioSessionConfiguration RtAudioSession::chooseDefaultSpeaker(bool on) {
  Configuration wanted = Configuration::mediaConfiguration();
  // In play-and-record the live options are the base, otherwise the stored ones. With
  // kMixWithOthers live, kMixWithOthers and kAllowBluetooth stored, and `on` true, the result is
  // kMixWithOthers with kDefaultToSpeaker, and it replaces the stored options too.
  if (category() == AudioCategory::kPlayAndRecord) wanted.categoryOptions = categoryOptions();
  wanted.categoryOptions &= ~platform::kDefaultToSpeaker;
  if (on) wanted.categoryOptions |= platform::kDefaultToSpeaker;
  // Writes back just the options, so a category or mode that another thread stored since the copy
  // was taken survives.
  Configuration::editMediaConfiguration(
      [&](Configuration& media) { media.categoryOptions = wanted.categoryOptions; });
  // Comes after the edit, so the restriction shapes the returned value and not the stored
  // category.
  if (isRestricted(kRestrictSetCategory)) wanted.category = category();
  return wanted;
}

bool RtAudioSession::hasSpeakerCategory(const Configuration& wanted) const {
  if (category() != wanted.category || categoryOptions() != wanted.categoryOptions) return false;
  DEVICE_LOGF(LS_INFO, "No need enableSpeaker set category to: %s, options :%" PRIu64,
              ToString(wanted.category), wanted.categoryOptions);
  return true;
}

// Means that no output is the built-in receiver. Headphones, Bluetooth or an empty list of outputs
// therefore count as enabled too.
bool RtAudioSession::isSpeakerEnabled() const {
  const bool enabled =
      std::ranges::none_of(currentRoute().outputs, [](const platform::AudioPort& port) {
        return port.type == platform::AudioPortType::kBuiltInReceiver;
      });
  DEVICE_LOGF(LS_INFO, "isSpeakerEnabled:%d defaultToSpeaker:%d", enabled,
              (categoryOptions() & platform::kDefaultToSpeaker) != 0);
  return enabled;
}

}  // namespace rtmedia
