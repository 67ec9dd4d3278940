// NexoLivePusher: the settings of camera, video, sound and music.

#include <cmath>
#include <string>

#include "api/config_conversion.h"
#include "api/errors.h"
#include "api/public_classes.h"

namespace nexo {
namespace {

using api::CheckRange;
using Engine = engine::NativeLivePusher;
using Reporter = api::PushReporter;

constexpr int kMaxVolume = 10;
constexpr int kMaxReverbPreset = 8;
// The bound follows the enumerator kDeepHall, so a voice added after that one is refused by
// setVoiceChanger until this constant names the new last one.
constexpr int kLastVoice = static_cast<int>(NexoVoiceChanger::kDeepHall);
constexpr int kMaxSnapshots = 1000;

// A camera would take a number that is not finite as no setting at all, and say nothing.
NexoLivePushError CheckFinite(const char* field, float value) {
  // An empty error means success and tests false in the callers' `if (auto error = ...)`. NaN and
  // both infinities are refused here, while a finite value of any size or sign goes on to the
  // engine.
  if (std::isfinite(value)) return {};
  return api::InvalidArgument(std::string(field) + " must be a finite number.");
}

// Makes the call `name` an operation of the engine, with copies of the arguments.
template <typename... Params, typename... Args>
NexoLivePushError Forward(api::PushSession& session, const char* name,
                          int (Engine::*operation)(Params...), Args... args) {
  // The closure owns copies of the arguments and of the member pointer, but refers to the session,
  // which must outlive it. Params and Args are deduced apart, so an argument need not have the
  // exact type of the engine's parameter: it converts at the call. The engine's int result goes
  // back to session.Call, which makes the returned error of it.
  return session.Call(name, [=, &session] { return (session.engine().*operation)(args...); });
}

}  // namespace

// ---- Camera ----

NexoLivePushError NexoLivePusher::switchCamera() {
  const auto config = impl_->config();
  // With no configuration at hand this check is skipped and the engine alone decides. With one,
  // both cameras must be named, because a switch needs somewhere to go and somewhere to come back
  // to.
  if (config && (config->frontCamera.empty() || config->backCamera.empty())) {
    return api::InvalidArgument("switchCamera needs both frontCamera and backCamera.");
  }
  NexoLivePushError error = Forward(*impl_, "switchCamera", &Engine::SwitchCamera);
  // Reported only after the engine has accepted the switch, so a refused call leaves no event
  // behind.
  if (!error) impl_->reporter().CameraSwitched();
  return error;
}

NexoLivePushError NexoLivePusher::setAutoFocus(bool enabled) {
  return Forward(*impl_, "setAutoFocus", &Engine::SetCameraAutoFocus, enabled);
}

NexoLivePushError NexoLivePusher::focusCameraAtPoint(float x, float y, bool autoFocus) {
  // The test is written as "not inside" because comparisons with NaN are false: a NaN coordinate
  // fails it and is refused, whereas a test for "outside" would let it pass. The edges 0 and 1
  // themselves are allowed.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) {
    return api::InvalidArgument("x and y must be fractions of the picture, from 0 to 1.");
  }
  return Forward(*impl_, "focusCameraAtPoint", &Engine::SetCameraFocusOnPoint, x, y, autoFocus);
}

NexoLivePushError NexoLivePusher::setZoom(float factor) {
  if (auto error = CheckFinite("factor", factor)) return error;
  return Forward(*impl_, "setZoom", &Engine::SetCameraZoom, factor);
}

NexoLivePushError NexoLivePusher::setExposure(float exposure) {
  if (auto error = CheckFinite("exposure", exposure)) return error;
  return Forward(*impl_, "setExposure", &Engine::SetCameraExposure, exposure);
}

NexoLivePushError NexoLivePusher::setFlash(bool on) {
  return Forward(*impl_, "setFlash", &Engine::SetFlash, on);
}

NexoCameraInfo NexoLivePusher::getCameraInfo() const {
  Engine& engine = impl_->engine();
  // These are plain reads that bypass session.Call, so no error can come back. The values fill the
  // struct by position: greatest zoom, present exposure, least exposure, greatest exposure.
  // Reordering the fields of NexoCameraInfo would mix them up without a compile error.
  return {engine.GetCameraMaxZoom(), engine.GetCameraExposure(), engine.GetCameraMinExposure(),
          engine.GetCameraMaxExposure()};
}

// ---- Video ----

NexoLivePushError NexoLivePusher::setTargetVideoBitrate(int kbps) {
  // The target is the engine's maximum bitrate, so its lower bound is the minimum in the engine's
  // configuration rather than a constant. With a minimum of 600, a target of 500 is refused.
  const int min_kbps = impl_->engine().config().minBitrate;
  if (auto error = CheckRange("kbps", kbps, min_kbps, api::kMaxVideoKbps)) return error;
  return Forward(*impl_, "setTargetVideoBitrate", &Engine::SetMaxVideoBitrate, kbps);
}

NexoLivePushError NexoLivePusher::setMinVideoBitrate(int kbps) {
  // The mirror image of setTargetVideoBitrate: the configured maximum is the ceiling here. With a
  // maximum of 1500, a minimum of 2000 is refused, so the two cannot cross through these checks.
  const int max_kbps = impl_->engine().config().maxBitrate;
  if (auto error = CheckRange("kbps", kbps, api::kMinVideoKbps, max_kbps)) return error;
  return Forward(*impl_, "setMinVideoBitrate", &Engine::SetMinVideoBitrate, kbps);
}

NexoLivePushError NexoLivePusher::changeResolution(int width, int height) {
  if (auto error = api::CheckOutputSize(width, height)) return error;
  // Two engine calls form one operation, with one name and one result, which is why Forward does
  // not serve here.
  return impl_->Call("changeResolution", [=, &engine = impl_->engine()] {
    const int result = engine.ChangeResolution(width, height);
    // The second size is set only if the first was accepted; otherwise the first call's code is
    // the result.
    return result != engine::kOk ? result : engine.ChangeCustomVideoResolution(width, height);
  });
}

NexoLivePushError NexoLivePusher::setPushMirror(bool mirror) {
  return Forward(*impl_, "setPushMirror", &Engine::SetPushMirror, mirror);
}

NexoLivePushError NexoLivePusher::setPreviewMirror(bool mirror) {
  return Forward(*impl_, "setPreviewMirror", &Engine::SetPreviewMirror, mirror);
}

NexoLivePushError NexoLivePusher::setPreviewDisplayMode(NexoDisplayMode mode) {
  // As the configuration's previewDisplayMode.
  if (auto error = CheckRange("mode", static_cast<int>(mode), 0, 2)) return error;
  // The engine takes a plain int. The range check comes first because an enum can carry a number
  // that none of its enumerators has.
  return Forward(*impl_, "setPreviewDisplayMode", &Engine::SetDisplayMode, static_cast<int>(mode));
}

NexoLivePushError NexoLivePusher::snapshot(int count, int intervalMs) {
  if (auto error = CheckRange("count", count, 1, kMaxSnapshots)) return error;
  // An interval of 0 is allowed; only the count has an upper limit.
  if (intervalMs < 0) return api::InvalidArgument("intervalMs must not be negative.");
  return Forward(*impl_, "snapshot", &Engine::Snapshot, count, intervalMs);
}

NexoLivePushError NexoLivePusher::sendSeiMessage(std::span<const uint8_t> data,
                                                 NexoSeiOptions options) {
  // An empty message is refused, and one of exactly kMaxDataSize bytes still passes. The sentence
  // below spells the limit out, so it must change together with the constant.
  if (data.empty() || data.size() > avcore::PendingSei::kMaxDataSize) {
    return api::InvalidArgument("data must have from 1 to 4000 bytes.");
  }
  if (options.repeatCount < 1) return api::InvalidArgument("repeatCount must be positive.");
  const avcore::SeiRules rules = {options.repeatCount, options.delayMs, options.keyFramesOnly};
  // AddSeiInfo runs at once, while the arguments of Describe are evaluated, and not inside a
  // closure as with Forward. The span is therefore read during this call, and Describe gets only
  // the result code to put into words.
  return impl_->Describe("sendSeiMessage", impl_->engine().AddSeiInfo(data, rules));
}

// ---- Sound ----

NexoLivePushError NexoLivePusher::setMute(bool mute) {
  NexoLivePushError error = Forward(*impl_, "setMute", &Engine::SetMute, mute);
  // One setting is reported as two different actions, named after the new state.
  if (!error) impl_->reporter().Action(mute ? "mute" : "unmute");
  return error;
}

NexoLivePushError NexoLivePusher::setCaptureVolume(int volume) {
  if (auto error = CheckRange("volume", volume, 0, kMaxVolume)) return error;
  impl_->reporter().SetCaptureVolume(volume);
  return Forward(*impl_, "setCaptureVolume", &Engine::SetCaptureAudioVolume, volume);
}

NexoLivePushError NexoLivePusher::setAudioDenoise(bool enabled) {
  return Forward(*impl_, "setAudioDenoise", &Engine::setDenoise, enabled);
}

NexoLivePushError NexoLivePusher::setVoiceChanger(NexoVoiceChanger voice) {
  if (auto error = CheckRange("voice", static_cast<int>(voice), 0, kLastVoice)) return error;
  return Forward(*impl_, "setVoiceChanger", &Engine::SetVoiceChangerPreMode,
                 static_cast<int>(voice));
}

NexoLivePushError NexoLivePusher::setReverb(int preset) {
  if (auto error = CheckRange("preset", preset, 0, kMaxReverbPreset)) return error;
  return Forward(*impl_, "setReverb", &Engine::SetVoiceReverbPreMode, preset);
}

NexoLivePushError NexoLivePusher::setHeadsetConnected(bool connected) {
  NexoLivePushError error = Forward(*impl_, "setHeadsetConnected", &Engine::SetHeadSet, connected);
  if (error) return error;
  // The headset is reported as a change of the sound's route. Connecting it gives isOpen false and
  // useEarPhone true, disconnecting it the reverse; the two values are always opposites.
  impl_->reporter().Action("switchSpeakerPhone", {{"isOpen", Reporter::Text(!connected)},
                                                  {"useBluetooth", "false"},
                                                  {"useEarPhone", Reporter::Text(connected)}});
  return {};
}

NexoLivePushError NexoLivePusher::setEarBack(bool enabled) {
  return Forward(*impl_, "setEarBack", &Engine::setEarsBack, enabled);
}

// ---- Background music ----

NexoLivePushError NexoLivePusher::startBGMAsync(const std::string& path) {
  if (path.empty()) return api::InvalidArgument("path is empty.");
  // Forward deduces a std::string from `path` and keeps its own copy, so the closure does not
  // depend on the caller's string.
  NexoLivePushError error = Forward(*impl_, "startBGMAsync", &Engine::startBGMAsync, path);
  if (!error) impl_->reporter().MusicSwitched(true);
  return error;
}

NexoLivePushError NexoLivePusher::stopBGMAsync() {
  NexoLivePushError error = Forward(*impl_, "stopBGMAsync", &Engine::stopBGM);
  // The counterpart of the report in startBGMAsync. Pausing and resuming do not report a switch,
  // since the music stays chosen.
  if (!error) impl_->reporter().MusicSwitched(false);
  return error;
}

NexoLivePushError NexoLivePusher::pauseBGMAsync() {
  return Forward(*impl_, "pauseBGMAsync", &Engine::pauseBGM);
}

NexoLivePushError NexoLivePusher::resumeBGMAsync() {
  return Forward(*impl_, "resumeBGMAsync", &Engine::resumeBGM);
}

NexoLivePushError NexoLivePusher::setBGMLoop(bool loop) {
  NexoLivePushError error = Forward(*impl_, "setBGMLoop", &Engine::setBGMLoop, loop);
  // The reporter takes its values as text, hence the conversion of the flag.
  if (!error) impl_->reporter().Action("setBGMLoop", {{"isLoop", Reporter::Text(loop)}});
  return error;
}

NexoLivePushError NexoLivePusher::setBGMVolume(int volume) {
  if (auto error = CheckRange("volume", volume, 0, kMaxVolume)) return error;
  return Forward(*impl_, "setBGMVolume", &Engine::SetBackgroundMusicVolume, volume);
}

}  // namespace nexo
